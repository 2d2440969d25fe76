// The simulated card under arbitrary I2C messages: it must answer or refuse,
// never crash, never write past a read's length, and keep its own rules
// (digital mask rule, one output per state set, nothing changed by a refused
// write).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sim/card.h"

using korvan::sim::Card;
using korvan::sim::CardConfig;

namespace {

// Aborts on a broken rule so the fuzzer reports the input as a crash, with the rule's text on
// stderr.
void Expect(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "card rule broken: %s\n", what);
        std::abort();
    }
}

// A clock that never advances: every reading the card takes of it returns 1000.0.
double FixedClock() { return 1000.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    CardConfig config;
    // Every configuration field is taken from the input first; the rest of the input is a sequence
    // of operations on one card.
    config.analog_channels = in.ConsumeIntegral<uint8_t>();
    config.power_channels = in.ConsumeIntegral<uint8_t>();
    config.digital_channels = in.ConsumeIntegral<uint8_t>();
    config.has_5v = in.ConsumeBool();
    config.has_temp = in.ConsumeBool();
    config.product_id = in.ConsumeRandomLengthString(100);
    config.firmware_date = in.ConsumeRandomLengthString(20);
    config.drift_ppm = in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    config.uptime_start = in.ConsumeFloatingPointInRange<double>(0, 5e9);
    config.clock = FixedClock;
    Card card(config);

    while (in.remaining_bytes() > 0) {
        // Kinds 0 to 4 are writes, 5 to 8 reads and 9 a restart, so half the operations are
        // writes.
        const uint8_t kind = in.ConsumeIntegralInRange<uint8_t>(0, 9);
        if (kind < 5) {
            // Lengths of 0 to 5 bytes, so lengths both below and above the 3-byte sets checked
            // below occur.
            const std::vector<uint8_t> msg = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 5));
            const uint8_t digital = card.digital_outputs(), analog = card.analog_states(), power = card.power_states();
            const bool ack = card.write(msg.data(), msg.size());
            if (!ack) {
                Expect(
                    card.digital_outputs() == digital && card.analog_states() == analog && card.power_states() == power,
                    "a refused write changes nothing");
            } else if (msg.size() == 3 && msg[0] == 0x37) {
                // Flipped bits must lie in the mask msg[2], and every masked bit must equal
                // msg[1]: {0x37, 0x08, 0x08} may flip only bit 3 and must leave it set.
                const uint8_t changed = static_cast<uint8_t>(digital ^ card.digital_outputs());
                Expect((changed & ~msg[2]) == 0, "digital write changes only masked outputs");
                Expect(((card.digital_outputs() ^ msg[1]) & msg[2]) == 0, "masked outputs take the value");
            } else if (msg.size() == 3 && (msg[0] == 0x21 || msg[0] == 0x36)) {
                const uint8_t before = msg[0] == 0x21 ? analog : power;
                const uint8_t after = msg[0] == 0x21 ? card.analog_states() : card.power_states();
                const uint8_t changed = static_cast<uint8_t>(before ^ after);
                // Either nothing changed or exactly bit msg[2] flipped; for msg[2] of 8 or more
                // nothing may change, since that bit lies outside the 8-bit states.
                Expect(changed == 0 || (msg[2] < 8 && changed == (1u << msg[2])), "a state set switches one output");
            }
        } else if (kind < 9) {
            const size_t n = in.ConsumeIntegralInRange<size_t>(0, 300);
            // n is 0 to 300; an empty read still gets a one-byte allocation, and any other read a
            // buffer of exactly n bytes, so a write beyond n is out of bounds.
            auto buffer = std::make_unique<uint8_t[]>(n ? n : 1);  // exactly sized for ASan
            card.read(buffer.get(), n);
        } else {
            card.restart();
            // Only the digital outputs and analog states must be off after a restart; the power
            // states are not checked.
            Expect(card.digital_outputs() == 0 && card.analog_states() == 0, "restart switches everything off");
        }
    }
    return 0;
}
