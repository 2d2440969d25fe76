// Queries: the command byte written without a stop, the reply read with one,
// the conversions, and what the outputs hold after each kind of failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "korvan_double.h"
#include "tavlo.h"

using dbl::Call;

namespace {

// Each test starts from a reset test double, so dbl::Calls() lists only the adapter calls made by
// that test.
class DriverQuery : public ::testing::Test {
protected:
    void SetUp() override { dbl::Reset(); }
};

// This is the trace of a plain query: the one command byte sent with stop 0, then a read of count
// reply bytes.
std::vector<Call> QueryCalls(uint8_t command, int32_t count) { return {dbl::Send({command}, 0), dbl::Receive(count)}; }

TEST_F(DriverQuery, VersionIsConstantAndNeedsNoBus) {
    EXPECT_EQ(TAVLO_Version(), 0x0100);
    EXPECT_EQ(TAVLO_Version(), 0x0100);
    // TAVLO_Version makes no adapter call at all.
    EXPECT_TRUE(dbl::Calls().empty());
}

TEST_F(DriverQuery, AnalogCapabilityConvertsAndLimitsTheCount) {
    // The reply holds the signed little-endian minimum and maximum in 10 mV units, then the
    // channel count. 0x03E8 is 1000, giving 10.0 V, and the reported 9 channels are cut to 8.
    dbl::OnReceive({0, {0x00, 0x00, 0xE8, 0x03, 0x09}});
    uint8_t count = 0;
    double min = -1, max = -1;
    EXPECT_EQ(TAVLO_GetAnalogCapability(&count, &min, &max), 0);
    EXPECT_EQ(count, 8);
    EXPECT_DOUBLE_EQ(min, 0.0);
    EXPECT_DOUBLE_EQ(max, 10.0);
    EXPECT_EQ(dbl::Calls(), QueryCalls(0x38, 5));

    // 0xFC18 read as signed is -1000, so the minimum is -10.0 V. A count of 3 is within the limit
    // and passes through.
    dbl::OnReceive({0, {0x18, 0xFC, 0xE8, 0x03, 0x03}});
    EXPECT_EQ(TAVLO_GetAnalogCapability(&count, &min, &max), 0);
    EXPECT_EQ(count, 3);
    EXPECT_DOUBLE_EQ(min, -10.0);
}

// The seven reply bytes are the minimum and maximum voltage in 10 mV units, the maximum current in
// mA, then the count. 0x0BB8 is 3000, or 30.0 V, and 0x01F4 is 500, or 0.5 A. Counts above 4 are
// cut to 4, while 0 and 1 pass.
TEST_F(DriverQuery, PowerCapabilityConvertsAndLimitsTheCount) {
    struct {
        uint8_t reported, expected;
    } counts[] = {{5, 4}, {0, 0}, {4, 4}, {255, 4}, {1, 1}};
    for (const auto &c : counts) {
        // Reset on each case so that each expected trace holds only that call.
        dbl::Reset();
        dbl::OnReceive({0, {0x00, 0x00, 0xB8, 0x0B, 0xF4, 0x01, c.reported}});
        uint8_t count = 99;
        double min = -1, max = -1, amps = -1;
        EXPECT_EQ(TAVLO_GetPowerCapability(&count, &min, &max, &amps), 0);
        EXPECT_EQ(count, c.expected);
        EXPECT_DOUBLE_EQ(min, 0.0);
        EXPECT_DOUBLE_EQ(max, 30.0);
        EXPECT_DOUBLE_EQ(amps, 0.5);
        EXPECT_EQ(dbl::Calls(), QueryCalls(0x39, 7));
    }
}

TEST_F(DriverQuery, DigitalCapabilityIsLimitedEvenAfterAFailedRead) {
    uint8_t count = 0;
    // A reported 0xFF digital channels becomes 8.
    dbl::OnReceive({0, {0xFF}});
    EXPECT_EQ(TAVLO_GetDigitalCapability(&count), 0);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(dbl::Calls(), QueryCalls(0x3A, 1));

    dbl::OnReceive({3, {0x20}});  // a failed read that left 32 behind
    // The read status 3 is returned, yet the count is still limited, so the leftover 32 becomes 8.
    EXPECT_EQ(TAVLO_GetDigitalCapability(&count), 3);
    EXPECT_EQ(count, 8);

    count = 200;  // a failed write leaves the count alone
    dbl::OnSend({4, {}});
    // A failed write returns its status 4 before any read, so nothing reaches the count.
    EXPECT_EQ(TAVLO_GetDigitalCapability(&count), 4);
    EXPECT_EQ(count, 200);
}

// One housekeeping reading: the export, the command byte it must send, the two reply bytes and the
// float it must produce.
struct ReadingCase {
    const char *what;
    std::function<int32_t(float *)> call;
    uint8_t command;
    std::vector<uint8_t> reply;
    float expected;
};

// Voltages are little-endian millivolts and temperature is hundredths of a kelvin: 0x1388 is 5000,
// or 5.0 V, and 0x7477 is 29815, or 298.15 K. The no-reading marker, returned as -1.0, is 0x8000
// for the rails but 0xFFFF for temperature, so each marker is an ordinary reading for the other
// kind.
TEST_F(DriverQuery, HousekeepingReadingsAndTheirNoReadingMarkers) {
    const ReadingCase cases[] = {
        {"5 V", TAVLO_Get5V, 0x06, {0x88, 0x13}, 5.0f},
        {"5 V n/a", TAVLO_Get5V, 0x06, {0x00, 0x80}, -1.0f},
        {"5 V 0x8001 is a reading", TAVLO_Get5V, 0x06, {0x01, 0x80}, static_cast<float>(32769 * 0.001)},
        {"3 V", TAVLO_Get3V, 0x07, {0xE5, 0x0C}, static_cast<float>(3301 * 0.001)},
        {"3 V n/a", TAVLO_Get3V, 0x07, {0x00, 0x80}, -1.0f},
        {"3 V zero", TAVLO_Get3V, 0x07, {0x00, 0x00}, 0.0f},
        {"temperature 298.15 K", TAVLO_GetTemp, 0x08, {0x77, 0x74}, 298.15f},
        {"temperature n/a", TAVLO_GetTemp, 0x08, {0xFF, 0xFF}, -1.0f},
        {"temperature 0xFFFE", TAVLO_GetTemp, 0x08, {0xFE, 0xFF}, 655.34f},
        {"temperature 0x8000 is a reading", TAVLO_GetTemp, 0x08, {0x00, 0x80}, 327.68f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dbl::Reset();
        dbl::OnReceive({0, c.reply});
        // Preset to 123 so that a 0.0 result proves the output was written.
        float value = 123.0f;
        EXPECT_EQ(c.call(&value), 0);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(dbl::Calls(), QueryCalls(c.command, 2));
    }
}

// The reply is four little-endian whole seconds followed by a little-endian fraction in 1/1024 s,
// which is added without limiting it below 1024. 0x0200 is 512, so 16 + 0.5 gives 16.5, and 0x0800
// adds 2048/1024, which is two seconds.
TEST_F(DriverQuery, UptimeAddsTheFractionUnlimited) {
    struct {
        std::vector<uint8_t> reply;
        double seconds;
    } cases[] = {
        {{0x10, 0x00, 0x00, 0x00, 0x00, 0x02}, 16.5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 4294967295.0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}, 4294967295.0 + 1023.0 / 1024.0},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x08}, 3.0},  // fraction 2048/1024 adds two seconds
        {{0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 1.0 / 1024.0},
    };
    for (const auto &c : cases) {
        dbl::Reset();
        dbl::OnReceive({0, c.reply});
        double seconds = -1;
        EXPECT_EQ(TAVLO_GetUptime(&seconds), 0);
        EXPECT_EQ(seconds, c.seconds);  // exact
        EXPECT_EQ(dbl::Calls(), QueryCalls(0x05, 6));
    }
}

// Both numbers are little-endian. {0x05, 0x01} is 0x0105, and {0x01, 0x00, 0x00, 0x80} is
// 0x80000001, or 2147483649, so the top bit stays unsigned.
TEST_F(DriverQuery, IdentityNumbers) {
    uint16_t version = 0;
    dbl::OnReceive({0, {0x05, 0x01}});
    EXPECT_EQ(TAVLO_FW_Ver(&version), 0);
    EXPECT_EQ(version, 0x0105);
    EXPECT_EQ(dbl::Calls(), QueryCalls(0x03, 2));

    dbl::Reset();
    uint32_t number = 0;
    dbl::OnReceive({0, {0x01, 0x00, 0x00, 0x80}});
    EXPECT_EQ(TAVLO_Prod_No(&number), 0);
    EXPECT_EQ(number, 2147483649u);
    EXPECT_EQ(dbl::Calls(), QueryCalls(0x02, 4));
}

// Texts are read as strings, with the buffer size handed to the adapter as the limit: 81 bytes for
// the product ID and 16 for the date. Each text ends at the terminator the reply carries.
TEST_F(DriverQuery, IdentityTextsReadWithTheirLimits) {
    char id[81];
    dbl::OnReceive({0, {'T', 'A', 'V', 0}});
    EXPECT_EQ(TAVLO_Prod_ID(id), 0);
    EXPECT_STREQ(id, "TAV");
    EXPECT_EQ(dbl::Calls(), (std::vector<Call>{dbl::Send({0x01}, 0), dbl::ReceiveString(81)}));

    dbl::Reset();
    char date[16];
    dbl::OnReceive({0, {'2', '0', '2', '6', 0}});
    EXPECT_EQ(TAVLO_FW_Date(date), 0);
    EXPECT_STREQ(date, "2026");
    EXPECT_EQ(dbl::Calls(), (std::vector<Call>{dbl::Send({0x04}, 0), dbl::ReceiveString(16)}));
}

// The state masks are copied as received, and 0xA5 mixes set and clear bits so that any change
// would show.
TEST_F(DriverQuery, StateMasksPassThroughUnchanged) {
    struct {
        std::function<int32_t(uint8_t *)> call;
        uint8_t command;
    } cases[] = {{TAVLO_GetDigitalState, 0x37}, {TAVLO_GetAnalogState, 0x21}, {TAVLO_GetPowerState, 0x36}};
    for (const auto &c : cases) {
        dbl::Reset();
        dbl::OnReceive({0, {0xA5}});
        uint8_t mask = 0;
        EXPECT_EQ(c.call(&mask), 0);
        EXPECT_EQ(mask, 0xA5);
        EXPECT_EQ(dbl::Calls(), QueryCalls(c.command, 1));
    }
}

// Check first asks the adapter whether anything answers, then sends command 0x00 and reads two
// bytes. The flag is 1 only for 0x69 followed by 0x96, and the swapped order does not count.
TEST_F(DriverQuery, CheckRecognisesOnlyTheIdentificationWord) {
    struct {
        const char *what;
        std::vector<uint8_t> reply;
        uint8_t flag;
    } cases[] = {{"TAVLO", {0x69, 0x96}, 1}, {"swapped", {0x96, 0x69}, 0}, {"other", {0x00, 0x00}, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dbl::Reset();
        dbl::OnCheck({0, {0x01}});
        dbl::OnReceive({0, c.reply});
        // 77 is neither 0 nor 1, so each result shows that Check wrote the flag.
        uint8_t found = 77;
        EXPECT_EQ(TAVLO_Check(&found), 0);
        EXPECT_EQ(found, c.flag);
        EXPECT_EQ(dbl::Calls(), (std::vector<Call>{dbl::Check(), dbl::Send({0x00}, 0), dbl::Receive(2)}));
    }
}

TEST_F(DriverQuery, CheckWithNothingAnsweringSendsNothing) {
    // When the adapter reports that nothing answers, Check clears the flag without sending the
    // identification command.
    dbl::OnCheck({0, {0x00}});
    uint8_t found = 77;
    EXPECT_EQ(TAVLO_Check(&found), 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(dbl::Calls(), (std::vector<Call>{dbl::Check()}));
}

// An adapter failure is returned as it stands and stops the sequence. After a successful check,
// the flag keeps the adapter's byte, here 5 or 2, when the later write or read fails.
TEST_F(DriverQuery, CheckFailuresReturnTheAdapterStatusAndKeepItsFlag) {
    uint8_t found = 0;
    dbl::OnCheck({6, {0x00}});
    EXPECT_EQ(TAVLO_Check(&found), 6);
    EXPECT_EQ(dbl::Calls().size(), 1u);

    dbl::Reset();
    dbl::OnCheck({0, {0x05}});
    dbl::OnSend({3, {}});
    EXPECT_EQ(TAVLO_Check(&found), 3);
    EXPECT_EQ(found, 5);
    EXPECT_EQ(dbl::Calls().size(), 2u);  // no read after the failed write

    dbl::Reset();
    dbl::OnCheck({0, {0x02}});
    dbl::OnReceive({9, {0x69, 0x96}});
    EXPECT_EQ(TAVLO_Check(&found), 9);
    EXPECT_EQ(found, 2);
}

// Every query export, to prove the failure rules across all of them.
struct QueryExport {
    const char *name;
    std::function<int32_t()> call;
    std::function<bool()> output_untouched;  // null: the caller's buffer was handed to the adapter
};

// Every field starts at a distinct value, so any write by a failing query can be detected.
struct Outputs {
    double d[4] = {11, 12, 13, 14};
    float f = 15;
    uint8_t count = 16, mask = 17;
    uint16_t version = 18;
    uint32_t number = 19;
    char text[81] = "old";
};

// The lambdas capture o by reference, so the returned list is usable only while that Outputs
// lives. The doubles check covers all four doubles and the count because the capability exports
// write several outputs.
std::vector<QueryExport> AllQueries(Outputs &o) {
    auto doubles = [&o] { return o.d[0] == 11 && o.d[1] == 12 && o.d[2] == 13 && o.d[3] == 14 && o.count == 16; };
    auto single = [&o] { return o.d[0] == 11; };
    auto flt = [&o] { return o.f == 15; };
    return {
        {"GetAnalogVolt", [&] { return TAVLO_GetAnalogVolt(1, o.d); }, single},
        {"GetMinAnalogVolt", [&] { return TAVLO_GetMinAnalogVolt(1, o.d); }, single},
        {"GetMaxAnalogVolt", [&] { return TAVLO_GetMaxAnalogVolt(1, o.d); }, single},
        {"GetPowerVolt", [&] { return TAVLO_GetPowerVolt(1, o.d); }, single},
        {"GetMinPowerVolt", [&] { return TAVLO_GetMinPowerVolt(1, o.d); }, single},
        {"GetMaxPowerVolt", [&] { return TAVLO_GetMaxPowerVolt(1, o.d); }, single},
        {"GetPowerCurr", [&] { return TAVLO_GetPowerCurr(1, o.d); }, single},
        {"GetMaxPowerCurr", [&] { return TAVLO_GetMaxPowerCurr(1, o.d); }, single},
        {"GetAnalogCapability", [&] { return TAVLO_GetAnalogCapability(&o.count, o.d, o.d + 1); }, doubles},
        {"GetPowerCapability", [&] { return TAVLO_GetPowerCapability(&o.count, o.d, o.d + 1, o.d + 2); }, doubles},
        {"Get5V", [&] { return TAVLO_Get5V(&o.f); }, flt},
        {"Get3V", [&] { return TAVLO_Get3V(&o.f); }, flt},
        {"GetTemp", [&] { return TAVLO_GetTemp(&o.f); }, flt},
        {"GetUptime", [&] { return TAVLO_GetUptime(o.d); }, single},
        {"GetDigitalState", [&] { return TAVLO_GetDigitalState(&o.mask); }, nullptr},
        {"GetAnalogState", [&] { return TAVLO_GetAnalogState(&o.mask); }, nullptr},
        {"GetPowerState", [&] { return TAVLO_GetPowerState(&o.mask); }, nullptr},
        {"FW_Ver", [&] { return TAVLO_FW_Ver(&o.version); }, nullptr},
        {"Prod_No", [&] { return TAVLO_Prod_No(&o.number); }, nullptr},
        {"Prod_ID", [&] { return TAVLO_Prod_ID(o.text); }, nullptr},
        {"FW_Date", [&] { return TAVLO_FW_Date(o.text); }, nullptr},
    };
}

// A write failure with status 5 comes back unchanged, and the single recorded call is the one
// command byte sent without a stop.
TEST_F(DriverQuery, AFailedWriteIsReturnedAndNeverFollowedByARead) {
    Outputs o;
    for (const auto &q : AllQueries(o)) {
        SCOPED_TRACE(q.name);
        dbl::Reset();
        dbl::OnSend({5, {}});
        EXPECT_EQ(q.call(), 5);
        ASSERT_EQ(dbl::Calls().size(), 1u);
        EXPECT_EQ(dbl::Calls()[0].stop, 0);
        EXPECT_EQ(dbl::Calls()[0].count, 1);
        // Pass-through exports are not checked here, since their buffers go straight to the
        // adapter.
        if (q.output_untouched) {
            EXPECT_TRUE(q.output_untouched());
        }
    }
}

// The read fails with status 3 after delivering 0x42 bytes. Exports that convert the reply leave
// their outputs at the sentinels, and because o is shared across the loop, these checks also show
// that no earlier export wrote them.
TEST_F(DriverQuery, AFailedReadLeavesConvertedOutputsUntouched) {
    Outputs o;
    for (const auto &q : AllQueries(o)) {
        SCOPED_TRACE(q.name);
        dbl::Reset();
        dbl::OnReceive({3, {0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42}});
        EXPECT_EQ(q.call(), 3);
        EXPECT_EQ(dbl::Calls().size(), 2u);
        if (q.output_untouched) {
            EXPECT_TRUE(q.output_untouched());
        }
    }
    // The pass-through ones hold what the adapter left there.
    EXPECT_EQ(o.mask, 0x42);
    // Two 0x42 bytes make the version 0x4242.
    EXPECT_EQ(o.version, 0x4242);
}

// A null result pointer returns 1001 before any adapter call. The power capability case passes
// three valid doubles, so a null count alone is enough to be refused.
TEST_F(DriverQuery, NullResultPointersAreRefusedWithoutBusTraffic) {
    const std::function<int32_t()> calls[] = {
        [] { return TAVLO_Check(nullptr); },
        [] { return TAVLO_GetAnalogVolt(0, nullptr); },
        [] { return TAVLO_GetMaxPowerCurr(0, nullptr); },
        [] { return TAVLO_GetDigitalState(nullptr); },
        [] { return TAVLO_GetAnalogCapability(nullptr, nullptr, nullptr); },
        [] {
            double d;
            return TAVLO_GetPowerCapability(nullptr, &d, &d, &d);
        },
        [] { return TAVLO_GetDigitalCapability(nullptr); },
        [] { return TAVLO_FW_Ver(nullptr); },
        [] { return TAVLO_FW_Date(nullptr); },
        [] { return TAVLO_Prod_ID(nullptr); },
        [] { return TAVLO_Prod_No(nullptr); },
        [] { return TAVLO_Get5V(nullptr); },
        [] { return TAVLO_GetTemp(nullptr); },
        [] { return TAVLO_GetUptime(nullptr); },
    };
    for (const auto &call : calls) {
        dbl::Reset();
        EXPECT_EQ(call(), 1001);
        EXPECT_TRUE(dbl::Calls().empty());
    }
}

}  // namespace
