// The card model at the I2C level: write messages in, acknowledge and read
// bytes out, checked against literal bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/card.h"

namespace {

using korvan::sim::Card;
using korvan::sim::CardConfig;
using korvan::sim::Quantity;
using Bytes = std::vector<uint8_t>;

// One bus message: a write (acknowledged or not) or a read of n bytes.
struct Msg {
    Bytes write;        // empty: this is a read
    bool ack = true;    // for a write
    size_t read = 0;    // for a read: bytes asked
    Bytes expect = {};  // for a read: literal reply
};
// Builds an acknowledged write; the case runner checks `card.write` returns true for it.
Msg W(Bytes b) { return {std::move(b), true, 0, {}}; }
// Builds a write the card must refuse, i.e. `card.write` returns false.
Msg Nak(Bytes b) { return {std::move(b), false, 0, {}}; }
// Builds a read of n bytes whose buffer must come back equal to `reply`; reply and n may differ in
// length only if the expectation says so.
Msg R(size_t n, Bytes reply) { return {{}, true, n, std::move(reply)}; }

struct Case {
    const char *name;
    std::vector<Msg> msgs;
    // When set, called on the frozen defaults before the card is built, so a case changes only the
    // fields it names.
    void (*configure)(CardConfig &) = nullptr;
};

// A stopped clock at 16.5 s makes every uptime reply constant: 16 whole seconds (10 00 00 00) and
// half a second as 512 (00 02).
CardConfig frozen() {
    CardConfig c;
    c.frozen_clock = true;
    c.uptime_start = 16.5;
    return c;
}

// Each case gets a card of its own, so no state leaks from one case to the next; message order
// within a case matters, since writes move the card's pointer that later reads answer from.
void run(const Case &c) {
    SCOPED_TRACE(c.name);
    CardConfig config = frozen();
    if (c.configure) c.configure(config);
    Card card(config);
    for (size_t i = 0; i < c.msgs.size(); ++i) {
        const Msg &m = c.msgs[i];
        SCOPED_TRACE("message " + std::to_string(i));
        if (!m.write.empty()) {
            // Compares the card's acknowledgement with the expected one, for refused messages too.
            EXPECT_EQ(card.write(m.write.data(), m.write.size()), m.ack);
        } else {
            // Prefilled with 0xAA so a byte the card leaves untouched shows as a mismatch; the
            // card itself pads long reads with 0xFF and texts with zeros.
            Bytes got(m.read, 0xAA);
            // Reads are expected to succeed in every case; only writes can be refused here.
            EXPECT_TRUE(card.read(got.data(), got.size()));
            EXPECT_EQ(got, m.expect);
        }
    }
}

void run_all(const std::vector<Case> &cases) {
    for (const Case &c : cases) run(c);
}

// Zero-pads s up to n bytes, or cuts it when n is shorter, e.g. ("2026-11-20", 16) gives 10
// characters and 6 zeros.
Bytes text_reply(const std::string &s, size_t n) {
    Bytes b(s.begin(), s.end());
    b.resize(n, 0x00);
    return b;
}

// Every query command from 0x00 to 0x3A is checked against its literal reply, with the default
// card settings.
TEST(Card, EveryQueryReplyHasItsLayout) {
    const std::string id = "TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs";
    // Replies are little-endian: voltages in 10 mV counts (-10 V = -1000 = 18 FC), millivolts for
    // the supplies (5012 = 94 13), 0.01 K for temperature (298.15 K = 29815 = 77 74). Channel
    // commands come in blocks, e.g. analog voltage 0x09..0x10 for channels 0..7. Unavailable
    // readings give 0x8000 for voltages and 0xFFFF for temperature. The last case shows the
    // capability replies repeat the configured counts (255, 9, 0), while 0x10 and 0x25 stay
    // addressable.
    run_all({
        {"identification", {W({0x00}), R(2, {0x69, 0x96})}},
        {"product id padded with zeros", {W({0x01}), R(81, text_reply(id, 81))}},
        {"product number 4711001", {W({0x02}), R(4, {0x59, 0xE2, 0x47, 0x00})}},
        {"firmware version 1.05", {W({0x03}), R(2, {0x05, 0x01})}},
        {"firmware date", {W({0x04}), R(16, text_reply("2026-11-20", 16))}},
        {"uptime 16.5 s", {W({0x05}), R(6, {0x10, 0x00, 0x00, 0x00, 0x00, 0x02})}},
        {"5 V: 5012 mV", {W({0x06}), R(2, {0x94, 0x13})}},
        {"3 V: 3301 mV", {W({0x07}), R(2, {0xE5, 0x0C})}},
        {"temperature 298.15 K", {W({0x08}), R(2, {0x77, 0x74})}},
        {"analog voltage ch 0..7 start at 0", {W({0x09}), R(2, {0x00, 0x00}), W({0x10}), R(2, {0x00, 0x00})}},
        {"analog minimum -10 V", {W({0x11}), R(2, {0x18, 0xFC}), W({0x18}), R(2, {0x18, 0xFC})}},
        {"analog maximum +10 V", {W({0x19}), R(2, {0xE8, 0x03}), W({0x20}), R(2, {0xE8, 0x03})}},
        {"analog states all off", {W({0x21}), R(1, {0x00})}},
        {"power voltage 0", {W({0x22}), R(2, {0x00, 0x00}), W({0x25}), R(2, {0x00, 0x00})}},
        {"power minimum 0 V", {W({0x26}), R(2, {0x00, 0x00}), W({0x29}), R(2, {0x00, 0x00})}},
        {"power maximum 30 V", {W({0x2A}), R(2, {0xB8, 0x0B}), W({0x2D}), R(2, {0xB8, 0x0B})}},
        {"power current 0", {W({0x2E}), R(2, {0x00, 0x00}), W({0x31}), R(2, {0x00, 0x00})}},
        {"power maximum current 3 A", {W({0x32}), R(2, {0xB8, 0x0B}), W({0x35}), R(2, {0xB8, 0x0B})}},
        {"power states all off", {W({0x36}), R(1, {0x00})}},
        {"digital outputs all off", {W({0x37}), R(1, {0x00})}},
        {"analog capability", {W({0x38}), R(5, {0x18, 0xFC, 0xE8, 0x03, 0x08})}},
        {"power capability", {W({0x39}), R(7, {0x00, 0x00, 0xB8, 0x0B, 0xB8, 0x0B, 0x04})}},
        {"digital capability", {W({0x3A}), R(1, {0x08})}},
        {"fresh card points at the identification", {R(2, {0x69, 0x96})}},
        {"unavailable readings",
         {W({0x06}), R(2, {0x00, 0x80}), W({0x07}), R(2, {0x00, 0x80}), W({0x08}), R(2, {0xFF, 0xFF})},
         [](CardConfig &c) { c.has_5v = c.has_3v = c.has_temp = false; }},
        {"reported counts above the addressable ones",
         {W({0x38}), R(5, {0x18, 0xFC, 0xE8, 0x03, 0xFF}), W({0x39}), R(7, {0x00, 0x00, 0xB8, 0x0B, 0xB8, 0x0B, 0x09}),
          W({0x3A}), R(1, {0x00}), W({0x10}), W({0x25})},
         [](CardConfig &c) { c.analog_channels = 255, c.power_channels = 9, c.digital_channels = 0; }},
    });
}

TEST(Card, SetsAreStoredAndReadBack) {
    // A three-byte write is command, low byte, high byte; it stores the value and leaves the
    // pointer on that command, so a read right after it returns the stored value. State commands
    // take 0xFF (on) or 0x00 (off) and a channel, setting or clearing that channel's bit: channel
    // 2 on gives 0x04, channel 7 on gives 0x80. Digital writes take a mask and then a value.
    run_all({
        {"analog ch 1 = 123 counts, the set moves the pointer", {W({0x0A, 0x7B, 0x00}), R(2, {0x7B, 0x00})}},
        {"analog minimum ch 7 = -5 V", {W({0x18, 0x0C, 0xFE}), W({0x18}), R(2, {0x0C, 0xFE})}},
        {"power ch 2 = 12.5 V", {W({0x24, 0xE2, 0x04}), R(2, {0xE2, 0x04})}},
        {"power current ch 3 = 500 mA", {W({0x31, 0xF4, 0x01}), R(2, {0xF4, 0x01})}},
        {"other channels keep their values",
         {W({0x0A, 0x7B, 0x00}), W({0x09}), R(2, {0x00, 0x00}), W({0x0B}), R(2, {0x00, 0x00})}},
        {"analog state on and off",
         {W({0x21, 0xFF, 0x02}), R(1, {0x04}), W({0x21, 0xFF, 0x07}), R(1, {0x84}), W({0x21, 0x00, 0x02}),
          R(1, {0x80})}},
        {"power state on", {W({0x36, 0xFF, 0x03}), R(1, {0x08}), W({0x36, 0xFF, 0x00}), R(1, {0x09})}},
        // out = (out & ~mask) | (value & mask)
        {"digital: on, then value bits outside the mask are ignored",
         {W({0x37, 0x08, 0x08}), R(1, {0x08}), W({0x37, 0x03, 0x05}), R(1, {0x09}), W({0x37, 0xFF, 0x00}), R(1, {0x09}),
          W({0x37, 0x00, 0x09}), R(1, {0x00}), W({0x37, 0xF0, 0xFF}), R(1, {0xF0})}},
    });
    // A second card checks the stored state through its accessors instead of bus replies.
    Card card(frozen());
    // In order: analog channel 1 = 123, power current channel 1 (0x2E is channel 0) = 1000 mA,
    // analog channel 1 on, and digital mask 0x81 with value 0xFF, which leaves exactly 0x81 set.
    const uint8_t sets[][3] = {{0x0A, 0x7B, 0x00}, {0x2F, 0xE8, 0x03}, {0x21, 0xFF, 0x01}, {0x37, 0x81, 0xFF}};
    for (const auto &s : sets) ASSERT_TRUE(card.write(s, 3));
    EXPECT_EQ(card.value(Quantity::AnalogVolt, 1), 123);
    EXPECT_EQ(card.value(Quantity::PowerCurr, 1), 1000);
    EXPECT_EQ(card.analog_states(), 0x02);
    EXPECT_EQ(card.digital_outputs(), 0x81);
    // The last set leaves the pointer on its own command byte.
    EXPECT_EQ(card.pointer(), 0x37);
}

TEST(Card, SetpointsAreKeptWithinTheirLimits) {
    // A setpoint is clamped into its channel's current limits when written, and moving a limit
    // re-clamps the stored output: 1001 becomes 1000, and 900 becomes 200 after the maximum drops
    // to 200. Limits themselves are stored unchecked, and with minimum 200 above maximum 100 the
    // output lands on 200. Power voltage and current never go below 0.
    run_all({
        {"analog above +10 V", {W({0x09, 0xE9, 0x03}), R(2, {0xE8, 0x03})}},
        {"analog far below", {W({0x09, 0x00, 0x80}), R(2, {0x18, 0xFC})}},
        {"analog within a lowered maximum", {W({0x19, 0xF4, 0x01}), W({0x09, 0x20, 0x03}), R(2, {0xF4, 0x01})}},
        {"a lowered maximum pulls the output down",
         {W({0x0A, 0x84, 0x03}), W({0x1A, 0xC8, 0x00}), W({0x0A}), R(2, {0xC8, 0x00})}},
        {"a raised minimum pulls the output up", {W({0x12, 0x64, 0x00}), W({0x0A}), R(2, {0x64, 0x00})}},
        {"limits outside the capability are stored",
         {W({0x19, 0x10, 0x27}), R(2, {0x10, 0x27}), W({0x09, 0xD0, 0x07}), R(2, {0xD0, 0x07})}},
        {"inverted limits: the minimum wins",
         {W({0x11, 0xC8, 0x00}), W({0x19, 0x64, 0x00}), W({0x09, 0xE8, 0x03}), R(2, {0xC8, 0x00})}},
        {"power voltage never below 0", {W({0x22, 0xFF, 0xFF}), R(2, {0x00, 0x00})}},
        {"power voltage within its maximum", {W({0x2A, 0xB0, 0x04}), W({0x22, 0xD0, 0x07}), R(2, {0xB0, 0x04})}},
        {"current never below 0", {W({0x2E, 0x9C, 0xFF}), R(2, {0x00, 0x00})}},
        {"current within the maximum current",
         {W({0x2E, 0xE8, 0x03}), W({0x32, 0xF4, 0x01}), W({0x2E}), R(2, {0xF4, 0x01}), W({0x2E, 0xB8, 0x0B}),
          R(2, {0xF4, 0x01})}},
    });
}

TEST(Card, MalformedOrUnknownMessagesAreNotAcknowledged) {
    // Refused: commands above 0x3A, data sent to query-only commands, any length but 1 or 3, state
    // bytes other than 0xFF/0x00, and channels beyond the configured counts. With 2 analog
    // channels 0x0A is accepted but 0x0B is refused; with 4 digital outputs, mask or value bits
    // above 0x0F are refused. A refused write moves no pointer and stores nothing.
    run_all({
        {"command bytes after 0x3A", {Nak({0x3B}), Nak({0xFF}), Nak({0x3B, 0x00, 0x00})}},
        {"data to query-only commands", {Nak({0x00, 0x01, 0x02}), Nak({0x05, 0x00, 0x00}), Nak({0x38, 0x00, 0x00})}},
        {"wrong lengths", {Nak({0x09, 0x01}), Nak({0x09, 0x01, 0x02, 0x03}), Nak({0x21, 0xFF})}},
        {"state byte neither 0xFF nor 0x00", {Nak({0x21, 0x01, 0x00}), Nak({0x36, 0x7F, 0x00})}},
        {"state of a channel the card lacks",
         {Nak({0x21, 0xFF, 0x08}), Nak({0x36, 0xFF, 0x04}), Nak({0x36, 0xFF, 0xC8})}},
        {"a refused message leaves the pointer",
         {W({0x02}), Nak({0x3B}), Nak({0x0A, 0x01}), R(4, {0x59, 0xE2, 0x47, 0x00})}},
        {"a refused set stores nothing", {Nak({0x09, 0x01, 0x02, 0x03}), W({0x09}), R(2, {0x00, 0x00})}},
        {"channels beyond the reported counts",
         {W({0x0A}), Nak({0x0B}), Nak({0x0B, 0x01, 0x00}), Nak({0x13}), Nak({0x1B}), Nak({0x21, 0xFF, 0x02}), W({0x22}),
          Nak({0x23}), Nak({0x27}), Nak({0x2B}), Nak({0x2F}), Nak({0x33}), Nak({0x36, 0xFF, 0x01}),
          W({0x37, 0x0F, 0x0F}), Nak({0x37, 0x10, 0x10}), Nak({0x37, 0x00, 0x80})},
         [](CardConfig &c) { c.analog_channels = 2, c.power_channels = 1, c.digital_channels = 4; }},
        {"no power outputs at all",
         {Nak({0x22}), Nak({0x36, 0xFF, 0x00}), W({0x36}), R(1, {0x00})},
         [](CardConfig &c) { c.power_channels = 0; }},
    });
}

TEST(Card, ShortReadsGiveTheFirstBytesLongReadsArePadded) {
    // A read returns the first n bytes of the reply and 0xFF beyond it, texts are zero-filled
    // instead, and reading again repeats the same reply.
    run_all({
        {"short", {W({0x38}), R(2, {0x18, 0xFC})}},
        {"long: 0xFF after the reply", {W({0x38}), R(8, {0x18, 0xFC, 0xE8, 0x03, 0x08, 0xFF, 0xFF, 0xFF})}},
        {"one byte of the identification", {W({0x00}), R(1, {0x69})}},
        {"short text: no zero", {W({0x04}), R(4, {'2', '0', '2', '6'})}},
        {"long text: zeros after it", {W({0x04}), R(12, text_reply("2026-11-20", 12))}},
        {"a text longer than the read is cut",
         {W({0x01}), R(5, {'A', 'B', 'C', 'D', 'E'})},
         [](CardConfig &c) { c.product_id = "ABCDE" + std::string(100, 'Z'); }},
        {"the reply is repeated on every read", {W({0x03}), R(2, {0x05, 0x01}), R(2, {0x05, 0x01})}},
    });
}

// A hand-driven clock for the uptime arithmetic.
double g_now = 0;
// Returns `g_now`, so a test moves time by assigning it; the value is shared by every card built
// with this clock.
double fake_clock() { return g_now; }

// Points the card at uptime (0x05) and returns the six reply bytes.
Bytes uptime_reply(Card &card) {
    uint8_t cmd = 0x05;
    EXPECT_TRUE(card.write(&cmd, 1));
    Bytes b(6);
    EXPECT_TRUE(card.read(b.data(), b.size()));
    return b;
}

TEST(Card, UptimeRunsWithDriftFromItsStartValue) {
    CardConfig c;
    c.clock = fake_clock;
    c.uptime_start = 5;
    c.drift_ppm = 1000;  // 1 ms fast per second
    g_now = 100;
    Card card(c);
    // The clock has not moved since construction, so the reply is exactly the start value, 5 s.
    EXPECT_EQ(uptime_reply(card), (Bytes{0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
    g_now = 110;  // 10 s on the host: 10.01 s on the card
    // 5 + 10 × 1.001 = 15.01 s, giving 15 (0x0F) whole seconds and 0.01 × 1024 = 10.24, cut to 10
    // (0x0A).
    EXPECT_EQ(uptime_reply(card), (Bytes{0x0F, 0x00, 0x00, 0x00, 0x0A, 0x00}));

    c.drift_ppm = -500000;  // half speed
    g_now = 0;
    // This card counts from its own construction at time 0: 5 + 3 × 0.5 = 6.5 s, giving 6 whole
    // seconds and 512 (00 02).
    Card slow(c);
    g_now = 3;
    EXPECT_EQ(uptime_reply(slow), (Bytes{0x06, 0x00, 0x00, 0x00, 0x00, 0x02}));
}

TEST(Card, UptimeWrapsAtThe32BitSecondCounter) {
    CardConfig c = frozen();
    c.uptime_start = 4294967295.75;
    Card top(c);
    // 2^32 − 0.25 s is the largest whole-second count, FF FF FF FF, with 0.75 × 1024 = 768 (00
    // 03).
    EXPECT_EQ(uptime_reply(top), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x03}));
    c.uptime_start = 4294967296.0 + 3.25;
    Card wrapped(c);
    // The second count wraps modulo 2^32: 2^32 + 3.25 reads as 3 seconds and 256 (00 01).
    EXPECT_EQ(uptime_reply(wrapped), (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Card, RestartBringsBackDefaultsAndTheStartUptime) {
    CardConfig c;
    c.clock = fake_clock;
    c.uptime_start = 7;
    g_now = 50;
    Card card(c);
    // Analog channel 0 = 100 with maximum 300, power current channel 0 = 10, analog channel 0 on,
    // power channel 1 on, digital bit 0 set.
    const uint8_t sets[][3] = {{0x09, 0x64, 0x00}, {0x19, 0x2C, 0x01}, {0x2E, 0x0A, 0x00},
                               {0x21, 0xFF, 0x00}, {0x36, 0xFF, 0x01}, {0x37, 0x01, 0x01}};
    for (const auto &s : sets) ASSERT_TRUE(card.write(s, 3));
    g_now = 80;
    // 7 + (80 − 50) = 37 = 0x25 whole seconds.
    EXPECT_EQ(uptime_reply(card), (Bytes{0x25, 0x00, 0x00, 0x00, 0x00, 0x00}));  // 37 s

    // Restart returns outputs, limits, states and the pointer to their defaults, and restarts
    // uptime from `uptime_start` at the current clock time.
    card.restart();
    EXPECT_EQ(card.pointer(), 0x00);
    EXPECT_EQ(card.value(Quantity::AnalogVolt, 0), 0);
    EXPECT_EQ(card.value(Quantity::AnalogMax, 0), 1000);
    EXPECT_EQ(card.value(Quantity::PowerCurr, 0), 0);
    EXPECT_EQ(card.analog_states(), 0);
    EXPECT_EQ(card.power_states(), 0);
    EXPECT_EQ(card.digital_outputs(), 0);
    g_now = 82.5;
    // 7 + (82.5 − 80) = 9.5 s: the count restarted at the restart's moment, not at construction.
    EXPECT_EQ(uptime_reply(card), (Bytes{0x09, 0x00, 0x00, 0x00, 0x00, 0x02}));  // 9.5 s
}

}  // namespace
