// Every driver export with arbitrary arguments against an adapter whose
// statuses and reply bytes come from the fuzzer. Checks the driver's promises:
// 1000 without bus traffic for channels out of range, no read after a failed
// write, the exact transfer shapes, outputs untouched where promised, counts
// limited, and the rounding and saturation of every count sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "korvan.h"
#include "tavlo.h"

namespace {

// Set at the start of each run in LLVMFuzzerTestOneInput; every fake adapter function and every
// fuzz routine draws its bytes from it, so it must point at a live provider before any driver
// export is called.
FuzzedDataProvider *input = nullptr;

// One adapter call as the driver made it, kept in order. For a Send, bytes holds the written
// bytes; for a Check, it holds the returned flag; reads leave it empty. count is the byte count,
// or the text limit for ReceiveString.
struct Call {
    int op;  // 0 Send, 1 Receive, 2 ReceiveString, 3 Check
    std::vector<uint8_t> bytes;
    int32_t count, stop, status;
};
// Cleared before each driver export, so the checks can index calls[0], calls[1] and calls[2] by
// position in the sequence.
std::vector<Call> calls;

[[noreturn]] void Broken(const char *what) {
    std::fprintf(stderr, "driver promise broken: %s\n", what);
    std::abort();
}
void Expect(bool ok, const char *what) {
    if (!ok) Broken(what);
}

// Mostly success, sometimes an adapter code.
int32_t NextStatus() {
    const uint8_t b = input->ConsumeIntegral<uint8_t>();
    // A byte of 0..199 gives success; 200..255 gives an adapter status of 1..56, for example 255
    // gives 56.
    return b < 200 ? 0 : static_cast<int32_t>(b - 199);
}

}  // namespace

extern "C" {
uint16_t KORVAN_Version(void) { return 0x0100; }
int32_t KORVAN_Open(void) { return 0; }
int32_t KORVAN_Flush_LPT(void) { return 0; }
const char *KORVAN_ErrorMessage(void) { return ""; }
const char *KORVAN_IO_ErrorMessage(void) { return ""; }
int32_t KORVAN_GetSlot(uint8_t *, int32_t, int32_t) { return 0; }
int32_t KORVAN_SetSlot(uint8_t, int32_t, int32_t) { return 0; }

int32_t KORVAN_Check(int32_t device, uint8_t *found) {
    // The flag is written even when the status reports failure, so the driver's handling of a
    // failed check is tested against a flag it must ignore.
    Expect(device == 1 && found, "check of device 1 with a flag");
    const int32_t status = NextStatus();
    *found = input->ConsumeIntegral<uint8_t>();
    calls.push_back({3, {*found}, 0, 0, status});
    return status;
}

int32_t KORVAN_Send(int32_t device, const uint8_t *bytes, int32_t count, int32_t stop) {
    // Only the two transfer shapes are allowed: a one-byte query command, or a three-byte set made
    // of a command plus a 16-bit count.
    Expect(device == 1 && bytes && (count == 1 || count == 3), "send of 1 or 3 bytes to device 1");
    Expect(bytes[0] <= 0x3A, "command byte within 0x00..0x3A");
    Expect((count == 1 && stop == 0) || (count == 3 && stop == 1), "query write without stop, set with stop");
    const int32_t status = NextStatus();
    calls.push_back({0, std::vector<uint8_t>(bytes, bytes + count), count, stop, status});
    return status;
}

int32_t KORVAN_Receive(int32_t device, uint8_t *buffer, int32_t count, int32_t stop) {
    Expect(device == 1 && buffer && stop == 1, "read from device 1 with stop");
    // Together with the status and count fields, this rejects any read that follows a failed
    // write, a set write, or another read.
    Expect(!calls.empty() && calls.back().op == 0 && calls.back().status == 0 && calls.back().count == 1,
           "a read only right after a good query write");
    const int32_t status = NextStatus();
    // The whole buffer is written (ASan catches a count larger than the
    // driver's buffer), also on failure: what a failed adapter may leave.
    for (int32_t i = 0; i < count; ++i) buffer[i] = input->ConsumeIntegral<uint8_t>();
    calls.push_back({1, {}, count, stop, status});
    return status;
}

int32_t KORVAN_ReceiveString(int32_t device, char *text, int32_t limit, int32_t stop) {
    // 81 is the product-id limit and 16 the firmware-date limit, matching the buffers that
    // FuzzInfo allocates.
    Expect(device == 1 && text && stop == 1 && (limit == 16 || limit == 81), "text read with its limit");
    Expect(!calls.empty() && calls.back().op == 0 && calls.back().status == 0, "a read only after a good write");
    const int32_t status = NextStatus();
    // The adapter's promise: a zero-terminated text within the limit.
    std::string s = input->ConsumeRandomLengthString(static_cast<size_t>(limit) - 1);
    std::memcpy(text, s.c_str(), s.size() + 1);
    calls.push_back({2, {}, limit, stop, status});
    return status;
}
}

namespace {

// The command byte is base + channel. For example, TAVLO_SetPowerVolt on channel 2 sends 0x24.
// scale converts the double value into the 16-bit count on the wire.
struct Setpoint {
    int32_t (*set)(uint8_t, double);
    int32_t (*get)(uint8_t, double *);
    uint8_t base, channels;
    double scale;
};
const Setpoint kSetpoints[] = {
    {TAVLO_SetAnalogVolt, TAVLO_GetAnalogVolt, 0x09, 8, 100},
    {TAVLO_SetMinAnalogVolt, TAVLO_GetMinAnalogVolt, 0x11, 8, 100},
    {TAVLO_SetMaxAnalogVolt, TAVLO_GetMaxAnalogVolt, 0x19, 8, 100},
    {TAVLO_SetPowerVolt, TAVLO_GetPowerVolt, 0x22, 4, 100},
    {TAVLO_SetMinPowerVolt, TAVLO_GetMinPowerVolt, 0x26, 4, 100},
    {TAVLO_SetMaxPowerVolt, TAVLO_GetMaxPowerVolt, 0x2A, 4, 100},
    {TAVLO_SetPowerCurr, TAVLO_GetPowerCurr, 0x2E, 4, 1000},
    {TAVLO_SetMaxPowerCurr, TAVLO_GetMaxPowerCurr, 0x32, 4, 1000},
};

// Reads the little-endian count from bytes 1 and 2 of a set write. For example, {cmd, 0xFF, 0x7F}
// gives 32767 and {cmd, 0x01, 0x80} gives -32767.
int16_t Count(const std::vector<uint8_t> &b) { return static_cast<int16_t>(b[1] | (b[2] << 8)); }

// After a query: the status is the first failing call's, and no call follows a failure.
void ExpectQueryOutcome(int32_t status, uint8_t command, int read_op, int32_t count) {
    // Every query starts with a write of its command byte, whatever the driver then reads.
    Expect(!calls.empty() && calls[0].op == 0 && calls[0].bytes[0] == command, "query writes its command");
    if (calls[0].status != 0) {
        Expect(calls.size() == 1 && status == calls[0].status, "failed write ends the query");
        return;
    }
    Expect(calls.size() == 2 && calls[1].op == read_op && calls[1].count == count, "one read of the reply");
    Expect(status == calls[1].status, "read status returned");
}

void FuzzSetpoint(const Setpoint &s) {
    const uint8_t channel = input->ConsumeIntegral<uint8_t>();
    if (input->ConsumeBool()) {
        const double value = input->ConsumeFloatingPoint<double>();
        const int32_t status = s.set(channel, value);
        if (channel >= s.channels) {
            Expect(status == 1000 && calls.empty(), "set out of range: 1000, no traffic");
            return;
        }
        Expect(calls.size() == 1 && calls[0].count == 3 && status == calls[0].status, "a set is one write");
        Expect(calls[0].bytes[0] == s.base + channel, "set command byte");
        const int16_t count = Count(calls[0].bytes);
        Expect(count >= -32767, "0x8000 is never sent");
        // With a scale of 100, 1.234 gives a product of 123.4, which must be sent as 123; 2.5 must
        // be sent as 3, and -2.5 as -3.
        const double product = value * s.scale;
        if (std::isnan(product)) {
            Expect(count == -32767, "NaN sends -32767");
        } else if (product >= 32767) {
            Expect(count == 32767, "saturates high");
        } else if (product <= -32767) {
            Expect(count == -32767, "saturates low");
        } else {
            Expect(std::fabs(count - product) <= 0.5, "rounds to the nearest count");
            if (std::fabs(count - product) == 0.5)
                Expect(std::fabs(count) > std::fabs(product), "halves away from zero");
        }
    } else {
        // A sentinel that reveals any write to the output on a path that promises to leave it
        // alone.
        double value = 12345.0;
        const int32_t status = s.get(channel, &value);
        if (channel >= s.channels) {
            Expect(status == 1000 && calls.empty() && value == 12345.0, "get out of range: 1000, untouched");
            return;
        }
        ExpectQueryOutcome(status, static_cast<uint8_t>(s.base + channel), 1, 2);
        // After success, the value may be no larger than the largest 16-bit count magnitude over
        // the scale. With a scale of 1000, that is 32.768.
        Expect(status != 0 ? value == 12345.0 : std::fabs(value) <= 32768.0 / s.scale, "get output");
    }
}

// State sets have no range check in this harness: every channel must produce exactly one
// three-byte write, and any nonzero on counts as on.
void FuzzState(int which) {
    const uint8_t channel = input->ConsumeIntegral<uint8_t>();
    const int32_t on = input->ConsumeIntegral<int32_t>();
    int32_t status;
    std::array<uint8_t, 3> expected;
    if (which == 0) {
        status = TAVLO_SetAnalogState(channel, on);
        expected = {0x21, uint8_t(on ? 0xFF : 0x00), channel};
    } else if (which == 1) {
        status = TAVLO_SetPowerState(channel, on);
        expected = {0x36, uint8_t(on ? 0xFF : 0x00), channel};
    } else {
        status = TAVLO_SetDigitalState(channel, on);
        // The mask is computed in 32 bits and then cut to 8. Channel 3 gives 0x08, while channel 9
        // gives 1 << 9, which truncates to 0x00.
        const uint8_t mask = static_cast<uint8_t>(1u << (channel % 32));
        expected = {0x37, uint8_t(on ? mask : 0x00), mask};
    }
    Expect(calls.size() == 1 && status == calls[0].status, "state set is one write, status passed on");
    Expect(std::memcmp(calls[0].bytes.data(), expected.data(), 3) == 0, "state set bytes");
}

void FuzzInfo(int which) {
    // Exactly sized heap storage, so ASan sees any write past what was promised.
    auto d = std::make_unique<double[]>(3);
    // Each output starts at a sentinel (0xEE, 777, 4242) that must survive a failed query.
    auto count = std::make_unique<uint8_t>(0xEE);
    auto f = std::make_unique<float>(777.0f);
    d[0] = d[1] = d[2] = 4242.0;
    int32_t status = 0;
    switch (which) {
    case 0:
        status = TAVLO_GetAnalogCapability(count.get(), &d[0], &d[1]);
        ExpectQueryOutcome(status, 0x38, 1, 5);
        Expect(status != 0 ? (*count == 0xEE && d[0] == 4242.0) : *count <= 8, "analog capability");
        break;
    case 1:
        status = TAVLO_GetPowerCapability(count.get(), &d[0], &d[1], &d[2]);
        ExpectQueryOutcome(status, 0x39, 1, 7);
        Expect(status != 0 ? (*count == 0xEE && d[2] == 4242.0) : *count <= 4, "power capability");
        break;
    case 2:
        status = TAVLO_GetDigitalCapability(count.get());
        ExpectQueryOutcome(status, 0x3A, 1, 1);
        // The write's status is used here rather than the returned one. The count may stay 0xEE
        // only if the write failed; after a failed read it must still be at most 8.
        Expect(calls[0].status != 0 ? *count == 0xEE : *count <= 8, "digital count limited, even after a failed read");
        break;
    case 3:
    case 4:
    case 5: {
        int32_t (*fn)(float *) = which == 3 ? TAVLO_Get5V : which == 4 ? TAVLO_Get3V : TAVLO_GetTemp;
        status = fn(f.get());
        // which 3, 4 and 5 map to commands 0x06, 0x07 and 0x08.
        ExpectQueryOutcome(status, static_cast<uint8_t>(0x06 + which - 3), 1, 2);
        Expect(status != 0 ? *f == 777.0f : (*f == -1.0f || *f >= 0.0f), "reading or -1");
        break;
    }
    case 6:
        status = TAVLO_GetUptime(&d[0]);
        ExpectQueryOutcome(status, 0x05, 1, 6);
        Expect(status != 0 ? d[0] == 4242.0 : d[0] >= 0.0, "uptime");
        break;
    case 7: {
        auto text = std::make_unique<char[]>(81);
        status = TAVLO_Prod_ID(text.get());
        ExpectQueryOutcome(status, 0x01, 2, 81);
        // The terminator is only checked when a read actually filled the buffer.
        if (calls.size() == 2) Expect(std::memchr(text.get(), 0, 81) != nullptr, "id terminated");
        break;
    }
    case 8: {
        auto text = std::make_unique<char[]>(16);
        status = TAVLO_FW_Date(text.get());
        ExpectQueryOutcome(status, 0x04, 2, 16);
        break;
    }
    case 9: {
        auto number = std::make_unique<uint32_t>(0);
        status = TAVLO_Prod_No(number.get());
        ExpectQueryOutcome(status, 0x02, 1, 4);
        break;
    }
    case 10: {
        auto version = std::make_unique<uint16_t>(0);
        status = TAVLO_FW_Ver(version.get());
        ExpectQueryOutcome(status, 0x03, 1, 2);
        break;
    }
    case 11:
    case 12:
    case 13: {
        int32_t (*fn)(uint8_t *) = which == 11   ? TAVLO_GetDigitalState
                                   : which == 12 ? TAVLO_GetAnalogState
                                                 : TAVLO_GetPowerState;
        status = fn(count.get());
        ExpectQueryOutcome(status, which == 11 ? 0x37 : which == 12 ? 0x21 : 0x36, 1, 1);
        break;
    }
    // Reached only for which 14, that is pick 25. The expected traffic is a check, then a query
    // write and a read only when the adapter answered with a nonzero flag.
    default: {
        auto found = std::make_unique<uint8_t>(0xEE);
        status = TAVLO_Check(found.get());
        Expect(calls[0].op == 3, "check asks the adapter first");
        if (calls[0].status != 0 || calls[0].bytes[0] == 0) {
            Expect(calls.size() == 1 && status == calls[0].status, "nothing sent without an answer");
        } else if (calls.size() == 3 && calls[2].status == 0) {
            Expect(status == 0 && (*found == 0 || *found == 1), "check flag 0 or 1");
        } else {
            // Either the write or the read failed, so the failure status must be returned with the
            // adapter's nonzero flag still in place.
            Expect(status != 0 && *found != 0, "a failed identification keeps the adapter's flag");
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider provider(data, size);
    input = &provider;
    // Runs driver exports until the input is used up. Fake replies consume bytes from the same
    // provider, so one input interleaves choices and adapter answers.
    while (provider.remaining_bytes() > 0) {
        calls.clear();
        // 0..7 selects a setpoint, 8..10 a state set, and 11..25 an info query numbered 0..14; for
        // example, 20 calls FuzzInfo(9), the product number.
        const uint8_t pick = provider.ConsumeIntegralInRange<uint8_t>(0, 25);
        if (pick < 8)
            FuzzSetpoint(kSetpoints[pick]);
        else if (pick < 11)
            FuzzState(pick - 8);
        else
            FuzzInfo(pick - 11);
    }
    // Expects the same 0x0100 that the fake KORVAN_Version reports.
    Expect(TAVLO_Version() == 0x0100, "version");
    return 0;
}
