// Tests of the shared layer: parsing, limit checks, the safe order, board
// operations and JSON documents against private simulated buses.
#include "tavlo_common/board.h"
#include "tavlo_common/json.h"
#include "tavlo_common/parse.h"
#include "tavlo_common/port.h"

#include <tavlo.h>

#include <gtest/gtest.h>
#include <korvan.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tc = tavlo::common;
using tc::Fault;
using tc::Kind;
using tc::Unit;

namespace {

// Runs f and returns the Error it throws (fails the test if none).
template <class F> tc::Error error_of(F f) {
    try {
        f();
    } catch (const tc::Error &e) {
        return e;
    }
    // Only tc::Error is caught; any other exception leaves the test through gtest. When nothing is
    // thrown, the failure is recorded without stopping the test, and the placeholder Syntax error
    // lets the caller's own checks run and fail on its message.
    ADD_FAILURE() << "no error thrown";
    return tc::Error(Fault::Syntax, "none");
}

// The expected lists show that parse_channels keeps the written order rather than sorting (8,1-2
// gives 8, 1, 2), expands ranges inclusively, and drops a repeat while keeping its first place
// (3,1,3 gives 3, 1).
TEST(ParseChannels, ListsAndRanges) {
    struct Case {
        const char *text;
        std::vector<unsigned> want;
    };
    for (const Case &c : {Case{"1", {1}}, Case{"1,3-5", {1, 3, 4, 5}}, Case{"3,1,3", {3, 1}}, Case{"2-2", {2}},
                          Case{"8,1-2", {8, 1, 2}}})
        EXPECT_EQ(tc::parse_channels(c.text), c.want) << c.text;
}

// Every refusal is a Syntax fault whose message quotes the whole list and then the item at fault.
// "-1" and "1-" are read as ranges with an empty side, so they report an empty item, not a
// negative number. 256 is past the highest channel, while a 20-digit number too big to hold is
// reported as no channel number at all.
TEST(ParseChannels, Refusals) {
    struct Case {
        const char *text;
        const char *message;
    };
    for (const Case &c : {
             Case{"", "empty channel list"},
             Case{"0", "bad channel list \"0\": channels are numbered from 1"},
             Case{"1,,2", "bad channel list \"1,,2\": empty item"},
             Case{"5-3", "bad channel list \"5-3\": range \"5-3\" runs backwards"},
             Case{"a", "bad channel list \"a\": \"a\" is not a channel number"},
             Case{"1-", "bad channel list \"1-\": empty item"},
             Case{"-1", "bad channel list \"-1\": empty item"},
             Case{"256", "bad channel list \"256\": no channel 256"},
             Case{"99999999999999999999",
                  "bad channel list \"99999999999999999999\": \"99999999999999999999\" is not a channel number"},
         }) {
        tc::Error e = error_of([&] { tc::parse_channels(c.text); });
        EXPECT_EQ(e.fault(), Fault::Syntax);
        EXPECT_STREQ(e.what(), c.message) << c.text;
    }
}

// A bare number is taken in the base unit. V or A may follow, or mV or mA, which divide by 1000:
// 1500mV gives 1.5 and 250mA gives 0.25. A lower-case unit letter (1e1v), a sign and an exponent
// are accepted, and a value that underflows to zero counts as 0.
TEST(ParseValue, NumbersWithUnits) {
    struct Case {
        const char *text;
        Unit unit;
        double want;
    };
    for (const Case &c :
         {Case{"1.5", Unit::Volt, 1.5}, Case{"1.5V", Unit::Volt, 1.5}, Case{"1500mV", Unit::Volt, 1.5},
          Case{"-1.5", Unit::Volt, -1.5}, Case{"+2", Unit::Volt, 2}, Case{"1e1v", Unit::Volt, 10},
          Case{"-250mV", Unit::Volt, -0.25}, Case{"0.25", Unit::Ampere, 0.25}, Case{"0.25A", Unit::Ampere, 0.25},
          Case{"250mA", Unit::Ampere, 0.25}, Case{"2.5e-1A", Unit::Ampere, 0.25},
          // Too small for a double: it is 0, not beyond any value.
          Case{"1e-400", Unit::Volt, 0}, Case{"-1e-400mV", Unit::Volt, 0}, Case{"1e-400", Unit::Ampere, 0}})
        EXPECT_DOUBLE_EQ(tc::parse_value(c.text, c.unit), c.want) << c.text;
}

// All refusals are Syntax faults. A unit of the other quantity, a space before the unit or a
// prefix other than m is a bad unit. A comma followed by digits gets a hint that rewrites the
// number with a point and keeps its unit (0,25mA becomes 0.25mA). A trailing comma alone is a bad
// unit. Text that is no finite number, including nan, inf and the overflowing 1e999, gets the
// generic example message.
TEST(ParseValue, Refusals) {
    struct Case {
        const char *text;
        Unit unit;
        const char *message;
    };
    for (const Case &c : {
             Case{"1.5A", Unit::Volt, "bad unit in \"1.5A\": a voltage takes V or mV"},
             Case{"250mV", Unit::Ampere, "bad unit in \"250mV\": a current takes A or mA"},
             Case{"1.5 V", Unit::Volt, "bad unit in \"1.5 V\": a voltage takes V or mV"},
             Case{"1.5kV", Unit::Volt, "bad unit in \"1.5kV\": a voltage takes V or mV"},
             Case{"1,5", Unit::Volt, "bad value \"1,5\": a decimal comma? write the number with a point, such as 1.5"},
             Case{"0,25mA", Unit::Ampere,
                  "bad value \"0,25mA\": a decimal comma? write the number with a point, such as 0.25mA"},
             Case{"1,", Unit::Volt, "bad unit in \"1,\": a voltage takes V or mV"},
             Case{"abc", Unit::Volt, "bad value \"abc\": expected a voltage such as 1.5, 1.5V or 1500mV"},
             Case{"", Unit::Ampere, "bad value \"\": expected a current such as 1.5, 1.5A or 1500mA"},
             Case{"nan", Unit::Volt, "bad value \"nan\": expected a voltage such as 1.5, 1.5V or 1500mV"},
             Case{"inf", Unit::Volt, "bad value \"inf\": expected a voltage such as 1.5, 1.5V or 1500mV"},
             Case{"1e999", Unit::Volt, "bad value \"1e999\": expected a voltage such as 1.5, 1.5V or 1500mV"},
             Case{"mV", Unit::Volt, "bad value \"mV\": expected a voltage such as 1.5, 1.5V or 1500mV"},
             Case{"--1", Unit::Volt, "bad value \"--1\": expected a voltage such as 1.5, 1.5V or 1500mV"},
         }) {
        tc::Error e = error_of([&] { tc::parse_value(c.text, c.unit); });
        EXPECT_EQ(e.fault(), Fault::Syntax);
        EXPECT_STREQ(e.what(), c.message) << c.text;
    }
}

// Words are matched without regard to case (ON is accepted). Near misses such as onn, and numbers
// other than 0 and 1, are refused with one message naming the four accepted forms.
TEST(ParseState, Words) {
    EXPECT_TRUE(tc::parse_state("on"));
    EXPECT_TRUE(tc::parse_state("ON"));
    EXPECT_TRUE(tc::parse_state("1"));
    EXPECT_FALSE(tc::parse_state("off"));
    EXPECT_FALSE(tc::parse_state("0"));
    for (const char *bad : {"yes", "2", "", "onn"})
        EXPECT_EQ(error_of([&] { tc::parse_state(bad); }).what(),
                  "bad state \"" + std::string(bad) + "\": expected on, off, 1 or 0");
}

// All six spellings give 123: decimal, hex with an h suffix in either case, hex with a 0x or 0X
// prefix, and binary with a b suffix. The range check is separate from the form check, so 256 gets
// its own message. 2b fails because 2 is no binary digit, and a leading space, a sign, a bare
// prefix or a stray letter fails the form.
TEST(ParseSlot, Forms) {
    for (const char *text : {"123", "7Bh", "7bH", "0x7B", "0X7b", "1111011b"})
        EXPECT_EQ(tc::parse_slot(text), 123) << text;
    EXPECT_EQ(tc::parse_slot("0"), 0);
    EXPECT_EQ(tc::parse_slot("255"), 255);
    EXPECT_STREQ(error_of([] { tc::parse_slot("256"); }).what(), "bad slot \"256\": slots are 0..255");
    for (const char *bad : {"", "0x", "12h3", "2b", "-1", "h", "x7B", " 5"})
        EXPECT_EQ(error_of([&] { tc::parse_slot(bad); }).what(),
                  "bad slot \"" + std::string(bad) + "\": expected 0..255 as 123, 7Bh, 0x7B or 1111011b");
}

// Each setting comes back as a pointer to its quantity plus a value in base units (250mA becomes
// 0.25), in the order given, and a state word such as on=on becomes 1. The unknown-quantity
// message lists exactly the names the kind accepts: analog has volt, min, max and on, digital only
// on. A repeated name and an empty list are both refused.
TEST(ParseSettings, NamesAndValues) {
    auto s = tc::parse_settings(Kind::Power, {"volt=12V", "curr=250mA", "on=on"});
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].quantity->name, "volt");
    EXPECT_DOUBLE_EQ(s[0].value, 12);
    EXPECT_EQ(s[1].quantity->name, "curr");
    EXPECT_DOUBLE_EQ(s[1].value, 0.25);
    EXPECT_DOUBLE_EQ(s[2].value, 1);
    EXPECT_STREQ(error_of([] { tc::parse_settings(Kind::Analog, {"curr=1"}); }).what(),
                 "unknown analog quantity \"curr\": expected volt, min, max, on");
    EXPECT_STREQ(error_of([] { tc::parse_settings(Kind::Digital, {"volt=1"}); }).what(),
                 "unknown digital quantity \"volt\": expected on");
    EXPECT_STREQ(error_of([] { tc::parse_settings(Kind::Analog, {"volt=1", "volt=2"}); }).what(), "volt given twice");
    EXPECT_STREQ(error_of([] { tc::parse_settings(Kind::Analog, {"volt"}); }).what(),
                 "bad setting \"volt\": expected NAME=VALUE, on or off");
    EXPECT_STREQ(error_of([] { tc::parse_settings(Kind::Analog, {}); }).what(),
                 "no setting given: expected NAME=VALUE, on or off");
}

// A bare on or off, in any case, stands for on=1 or on=0 and so counts as the on quantity; giving
// it together with on=off is a duplicate. A bare 1 is not accepted as a state.
TEST(ParseSettings, OnAndOffAlone) {
    auto s = tc::parse_settings(Kind::Power, {"volt=5", "on"});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].quantity->name, "on");
    EXPECT_DOUBLE_EQ(s[1].value, 1);
    s = tc::parse_settings(Kind::Digital, {"OFF"});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].quantity->name, "on");
    EXPECT_DOUBLE_EQ(s[0].value, 0);
    EXPECT_STREQ(error_of([] { tc::parse_settings(Kind::Analog, {"on", "on=off"}); }).what(), "on given twice");
    EXPECT_STREQ(error_of([] { tc::parse_settings(Kind::Analog, {"1"}); }).what(),
                 "bad setting \"1\": expected NAME=VALUE, on or off");
}

// The board's defaults: analog -10..10 V, power 0..30 V and 3 A.
tc::Capabilities default_caps() {
    tc::Capabilities c;
    // Each kind's braces give the count first and then its range. Power adds its current limit,
    // which the refusal messages below quote as the board's 0.000..3.000 A.
    c.analog = {8, -10.0, 10.0};
    c.power = {4, 0.0, 30.0, 3.0};
    c.digital = {8};
    return c;
}

// Analog channel 2 with volt 1, min -1, max 3, off.
tc::ChannelReading analog2() { return {Kind::Analog, 2, {1.0, -1.0, 3.0, 0.0}}; }
// Power channel 1 with volt 5, curr 0.1, min 0, max 12, currmax 0.5, off.
tc::ChannelReading power1() { return {Kind::Power, 1, {5.0, 0.1, 0.0, 12.0, 0.5, 0.0}}; }

// The expected messages show the order of checks. A value is first held against the board's range,
// with volts printed to two decimals, amps to three, and huge values in exponent form. Then a
// setpoint is held against the channel's min..max, a new min or max against the other limit, and a
// power curr against currmax. The channel limits used are those after this command, and every case
// is a Refused fault, not Syntax.
TEST(CheckSettings, RefusesBeyondLimits) {
    struct Case {
        tc::ChannelReading now;
        std::vector<std::string_view> items;
        const char *message;
    };
    for (const Case &c : {
             Case{analog2(),
                  {"volt=12"},
                  "analog channel 2: volt=12.00 V is outside the board's limits -10.00..10.00 V"},
             Case{analog2(),
                  {"volt=1e300"},
                  "analog channel 2: volt=1e+300 V is outside the board's limits -10.00..10.00 V"},
             Case{analog2(),
                  {"volt=-2e18"},
                  "analog channel 2: volt=-2e+18 V is outside the board's limits -10.00..10.00 V"},
             Case{analog2(),
                  {"min=-10.01"},
                  "analog channel 2: min=-10.01 V is outside the board's limits -10.00..10.00 V"},
             Case{analog2(),
                  {"max=10.01"},
                  "analog channel 2: max=10.01 V is outside the board's limits -10.00..10.00 V"},
             Case{analog2(),
                  {"volt=5"},
                  "analog channel 2: volt=5.00 V is outside the channel's limits -1.00..3.00 V (min..max)"},
             Case{analog2(),
                  {"volt=-1.5"},
                  "analog channel 2: volt=-1.50 V is outside the channel's limits -1.00..3.00 V (min..max)"},
             Case{analog2(), {"min=4"}, "analog channel 2: min=4.00 V is above the channel's max=3.00 V"},
             Case{analog2(), {"max=-2"}, "analog channel 2: max=-2.00 V is below the channel's min=-1.00 V"},
             // The setpoint is checked against this command's new limits.
             Case{analog2(),
                  {"max=2", "volt=2.5"},
                  "analog channel 2: volt=2.50 V is outside the channel's limits -1.00..2.00 V (min..max)"},
             Case{
                 power1(), {"volt=-0.01"}, "power channel 1: volt=-0.01 V is outside the board's limits 0.00..30.00 V"},
             Case{power1(),
                  {"curr=3001mA"},
                  "power channel 1: curr=3.001 A is outside the board's limits 0.000..3.000 A"},
             Case{power1(),
                  {"curr=-1mA"},
                  "power channel 1: curr=-0.001 A is outside the board's limits 0.000..3.000 A"},
             Case{power1(), {"curr=0.6"}, "power channel 1: curr=0.600 A is above the channel's currmax=0.500 A"},
             Case{power1(),
                  {"currmax=3.5"},
                  "power channel 1: currmax=3.500 A is outside the board's limits 0.000..3.000 A"},
         }) {
        // Parsing happens outside error_of, so a parse error fails the test instead of passing as
        // the expected refusal.
        auto settings = tc::parse_settings(c.now.kind, c.items);
        tc::Error e = error_of([&] { tc::check_settings(settings, c.now, default_caps()); });
        EXPECT_EQ(e.fault(), Fault::Refused);
        EXPECT_STREQ(e.what(), c.message);
    }
}

TEST(CheckSettings, AcceptsWithinLimitsAfterTheCommand) {
    // Each list is checked against analog channel 2 with limits -1..10. volt=-1 sits exactly on
    // min, min=-10 with volt=-10 sits on the board's edge, and min=5 with max=8 moves both limits
    // in one command. 10.004 V, which prints as 10.00, is expected to pass the 10 V board limit.
    for (std::vector<std::string_view> items : {std::vector<std::string_view>{"volt=3"},
                                                {"volt=-1"},
                                                {"volt=10.004"},
                                                {"max=6", "volt=5"},
                                                {"min=5", "max=8", "volt=6"},
                                                {"min=-10", "max=10", "volt=-10"},
                                                {"on=1"}}) {
        EXPECT_NO_THROW(tc::check_settings(tc::parse_settings(Kind::Analog, items),
                                           {Kind::Analog, 2, {1.0, -1.0, 10.0, 0.0}}, default_caps()));
    }
    // Raising currmax to 1 A in the same command lets curr=0.9 pass, although power1's currmax is
    // 0.5 A.
    EXPECT_NO_THROW(
        tc::check_settings(tc::parse_settings(Kind::Power, {"currmax=1", "curr=0.9"}), power1(), default_caps()));
    // A lowered limit is no refusal for the setpoint it pulls along (the
    // board keeps it within): only setpoints of the command are checked.
    EXPECT_NO_THROW(tc::check_settings(tc::parse_settings(Kind::Power, {"currmax=0.05"}), power1(), default_caps()));
}

// Runs safe_order on the parsed items and renders each as name=value in thousandths, truncated to
// an int, so the order can be compared as text: curr=0.5 becomes curr=500 and min=-5 becomes
// min=-5000.
std::vector<std::string> order_of(Kind kind, std::vector<std::string_view> items, const tc::ChannelReading &now) {
    std::vector<std::string> out;
    for (const tc::Setting &s : tc::safe_order(tc::parse_settings(kind, items), now))
        out.push_back(std::string(s.quantity->name) + "=" + std::to_string(int(s.value * 1000)));
    return out;
}

TEST(SafeOrder, OffLimitsSetpointsOn) {
    using V = std::vector<std::string>;
    // In this power case the limits currmax and max go first, then the setpoints volt and curr,
    // and switching on comes last. on=1 was written first and still ends last, so the input order
    // does not decide the result.
    EXPECT_EQ(order_of(Kind::Power, {"on=1", "volt=5", "currmax=1", "curr=0.5", "max=6"}, power1()),
              (V{"currmax=1000", "max=6000", "volt=5000", "curr=500", "on=1000"}));
    // Switching off goes ahead of both the new min and the setpoint.
    EXPECT_EQ(order_of(Kind::Analog, {"volt=1", "on=0", "min=0"}, analog2()), (V{"on=0", "min=0", "volt=1000"}));
    // Raising both limits above the old maximum 3 V: maximum first.
    EXPECT_EQ(order_of(Kind::Analog, {"min=5", "max=8"}, analog2()), (V{"max=8000", "min=5000"}));
    // Lowering both below the old minimum -1 V: minimum first.
    EXPECT_EQ(order_of(Kind::Analog, {"max=-3", "min=-5"}, analog2()), (V{"min=-5000", "max=-3000"}));
}

// The first two samples give nothing; the second repeats the first. The third lies 10 s of host
// time later (5 to 15), in which the board advanced 10.0001 s (100 to 110.0001). (10.0001 - 10) /
// 10 is 1e-5, or 10 parts per million.
TEST(DriftMeter, PartsPerMillion) {
    tc::DriftMeter m;
    EXPECT_FALSE(m.add(100.0, 5.0).has_value());
    EXPECT_FALSE(m.add(100.0, 5.0).has_value());
    auto d = m.add(110.0001, 15.0);
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(*d, 10.0, 1e-6);
}

// A board without drift, sampled every second: over the first seconds the uptime's 1/1024 s step alone would
// show hundreds of ppm; the meter holds back until 10 s have passed, and then the step is worth < 100 ppm.
TEST(DriftMeter, HoldsBackUntilMeaningful) {
    tc::DriftMeter m;
    const double step = 1.0 / 1024;
    // i runs 0..12, so samples 0 through 9 lie less than 10 s after the first and must give
    // nothing, while samples 10, 11 and 12 must give a value.
    for (int i = 0; i <= 12; ++i) {
        double host = 1000.0 + i + 0.0007;                    // this computer's time of the sample
        double board = std::floor((50.0 + i) / step) * step;  // the board's uptime, counted in steps
        // Flooring to whole 1/1024 s steps puts up to about 0.98 ms of error into each board time.
        // Over 1 s that is about 977 ppm, over 10 s about 98 ppm, which is why the 100 ppm bound
        // is only expected from i = 10 on.
        std::optional<double> d = m.add(board, host);
        if (i < 10) {
            EXPECT_FALSE(d.has_value()) << "after " << i << " s";
        } else {
            ASSERT_TRUE(d.has_value()) << "after " << i << " s";
            EXPECT_LT(std::abs(*d), 100.0) << "after " << i << " s";
        }
    }
    // Just short of the hold-back: still nothing.
    tc::DriftMeter n;
    // One starting sample at time 0; the next two place the boundary exactly at kSettleSeconds of
    // host time. 0.001 s short gives nothing, while exactly kSettleSeconds gives a value.
    n.add(0, 0);
    EXPECT_FALSE(n.add(9.999, tc::DriftMeter::kSettleSeconds - 0.001).has_value());
    EXPECT_TRUE(n.add(10.0, tc::DriftMeter::kSettleSeconds).has_value());
}

// Each test opens its own private simulated bus.
class Board : public ::testing::Test {
protected:
    // Clearing TAVLO_SLOT first keeps a value from the shell or an earlier test out of
    // choose_slot. Tests call open more than once and expect each later call to act on the new
    // port text.
    void open(const std::string &port) {
        unsetenv("TAVLO_SLOT");
        tc::open_adapter(port);
    }
    // ChooseSlot sets TAVLO_SLOT, so it is unset again here so it cannot reach later tests.
    void TearDown() override { unsetenv("TAVLO_SLOT"); }
};

TEST_F(Board, CapabilitiesAndChannelCounts) {
    // The port text sets only the slot and the channel counts; the ranges checked below are not in
    // it and come out as the board's defaults.
    open("sim:slot=9,analog=2,power=1,digital=3");
    tc::Capabilities c = tc::read_capabilities(9);
    EXPECT_EQ(c.analog.count, 2u);
    EXPECT_EQ(c.power.count, 1u);
    EXPECT_EQ(c.digital.count, 3u);
    EXPECT_DOUBLE_EQ(c.analog.min, -10.0);
    EXPECT_DOUBLE_EQ(c.power.max, 30.0);
    EXPECT_DOUBLE_EQ(c.power.currmax, 3.0);
    // check_channels accepts channels up to the count and names the valid range in its refusal.
    // With a count of zero it says the kind is absent instead. all_channels lists 1..count.
    EXPECT_NO_THROW(tc::check_channels(Kind::Analog, {1, 2}, c));
    EXPECT_STREQ(error_of([&] {
                     tc::check_channels(Kind::Analog, {1, 3}, c);
                 }).what(),
                 "no analog channel 3: the board has analog channels 1..2");
    c.power.count = 0;
    EXPECT_STREQ(error_of([&] { tc::check_channels(Kind::Power, {1}, c); }).what(), "the board has no power channels");
    EXPECT_EQ(tc::all_channels(Kind::Digital, c), (std::vector<unsigned>{1, 2, 3}));
}

TEST_F(Board, ChooseSlot) {
    open("sim:slot=9");
    // With no argument and no TAVLO_SLOT, choose_slot scans and takes the only board found, slot
    // 9.
    EXPECT_EQ(tc::choose_slot(std::nullopt), 9);
    EXPECT_EQ(tc::choose_slot(std::string("7Bh")), 123);  // explicit: no scan, no check
    // TAVLO_SLOT comes after an explicit slot and before the scan. It is read with parse_slot, so
    // 0x0A gives 10, and its errors carry a "TAVLO_SLOT: " prefix.
    setenv("TAVLO_SLOT", "0x0A", 1);
    EXPECT_EQ(tc::choose_slot(std::nullopt), 10);
    setenv("TAVLO_SLOT", "zz", 1);
    EXPECT_STREQ(error_of([] { tc::choose_slot(std::nullopt); }).what(),
                 "TAVLO_SLOT: bad slot \"zz\": expected 0..255 as 123, 7Bh, 0x7B or 1111011b");
    unsetenv("TAVLO_SLOT");
    open("sim:slot=none");
    tc::Error e = error_of([] { tc::choose_slot(std::nullopt); });
    EXPECT_EQ(e.fault(), Fault::NoBoard);
    EXPECT_EQ(e.exit_status(), 1);
    EXPECT_STREQ(e.what(), "no board found in slots 0..255; use --slot N to name its slot");
    // Several boards make the choice Ambiguous, with exit status 2. The message lists the slots as
    // scan_slots returns them, joined with commas and a final "and". An explicit slot still
    // bypasses the scan.
    open("sim:slot=5+7+200");
    e = error_of([] { tc::choose_slot(std::nullopt); });
    EXPECT_EQ(e.fault(), Fault::Ambiguous);
    EXPECT_EQ(e.exit_status(), 2);
    EXPECT_STREQ(e.what(), "boards found in slots 5, 7 and 200; use --slot N to choose one");
    EXPECT_EQ(tc::scan_slots(), (std::vector<uint8_t>{5, 7, 200}));
    EXPECT_EQ(tc::choose_slot(std::string("7")), 7);
}

TEST_F(Board, ScanRuleOnTheSimulatedBus) {
    // Something at the card's address that takes the probe but not the
    // identification query is no board; the scan goes on past it.
    open("sim:slot=5+9,fail=cmd:0x00@1");
    // Slot 5 takes the probe, but its first identification query fails, so only 9 is reported. An
    // empty slot such as 200 reads as absent rather than as an error.
    EXPECT_EQ(tc::scan_slots(), (std::vector<uint8_t>{9}));
    EXPECT_FALSE(tc::board_present(200));
    // Any other failure ends the scan with the failed call.
    struct Case {
        const char *port;
        const char *function;
        int32_t status;
    };
    // A failed TAVLO_Check or KORVAN_SetSlot is not taken as an empty slot. scan_slots and
    // choose_slot both throw a Call fault naming the function and the status the simulation
    // returns for it.
    for (const Case &c :
         {Case{"sim:slot=5,fail=Check", "TAVLO_Check", 7}, Case{"sim:slot=5,fail=SetSlot", "KORVAN_SetSlot", 12}}) {
        open(c.port);
        tc::Error e = error_of([] { tc::scan_slots(); });
        ASSERT_EQ(e.fault(), Fault::Call) << c.port;
        EXPECT_EQ(e.call()->function, c.function) << c.port;
        EXPECT_EQ(e.call()->status, c.status) << c.port;
        e = error_of([] { tc::choose_slot(std::nullopt); });
        EXPECT_EQ(e.call()->function, c.function) << c.port;
    }
}

TEST_F(Board, SetReadsBackWhatTheBoardTook) {
    open("sim:slot=5");
    tc::Capabilities caps = tc::read_capabilities(5);
    // Analog values come back in the order volt, min, max, on. 1.234 V is read as 1.23, so the
    // board keeps 10 mV steps, and min stays at the board's -10, which the command did not change.
    auto r = tc::apply_settings(5, Kind::Analog, {3}, tc::parse_settings(Kind::Analog, {"max=2", "volt=1.234", "on=1"}),
                                caps);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].channel, 3u);
    EXPECT_EQ(r[0].values, (std::vector<double>{1.23, -10.0, 2.0, 1.0}));
    // Two power channels given as 4 then 2 get one result each, in that order. 12.345 V reads back
    // as 12.35 and 1234.4 mA as 1.234 A, kept at whole mA; the other values are the power
    // defaults.
    r = tc::apply_settings(5, Kind::Power, {4, 2}, tc::parse_settings(Kind::Power, {"volt=12.345", "curr=1234.4mA"}),
                           caps);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].channel, 4u);
    EXPECT_EQ(r[1].channel, 2u);
    EXPECT_EQ(r[0].values, (std::vector<double>{12.35, 1.234, 0.0, 30.0, 3.0, 0.0}));
    EXPECT_EQ(r[1].values, r[0].values);
    tc::apply_settings(5, Kind::Digital, {8}, tc::parse_settings(Kind::Digital, {"on=on"}), caps);
    // Switching only digital 8 on leaves its neighbour 7 off.
    auto d = tc::read_channels(5, Kind::Digital, {7, 8});
    EXPECT_EQ(d[0].values, std::vector<double>{0.0});
    EXPECT_EQ(d[1].values, std::vector<double>{1.0});
    // Only the third analog output is on.
    auto a = tc::read_channels(5, Kind::Analog, {2, 3, 4});
    EXPECT_EQ(a[0].value("on"), 0.0);
    EXPECT_EQ(a[1].value("on"), 1.0);
    EXPECT_EQ(a[2].value("on"), 0.0);

    // all_off clears the on state of every output of every kind, but, as the last read shows, it
    // keeps setpoints and limits.
    tc::all_off(5, caps);
    for (Kind kind : tc::kKinds)
        for (const auto &ch : tc::read_channels(5, kind, tc::all_channels(kind, caps))) EXPECT_EQ(ch.value("on"), 0.0);
    // Setpoints and limits stay.
    EXPECT_EQ(tc::read_channels(5, Kind::Analog, {3})[0].values, (std::vector<double>{1.23, -10.0, 2.0, 0.0}));
}

TEST_F(Board, RefusalSendsNothing) {
    open("sim:slot=5");
    tc::Capabilities caps = tc::read_capabilities(5);
    // Snapshot of channel 3, taken before the attempts; each refusal below must leave it
    // unchanged.
    auto before = tc::read_channels(5, Kind::Analog, {3})[0].values;
    // The switch-on and the limit would go out before the setpoint: the
    // refusal of the setpoint must come before either.
    tc::Error e = error_of([&] {
        tc::apply_settings(5, Kind::Analog, {3}, tc::parse_settings(Kind::Analog, {"on=1", "max=5", "volt=6"}), caps);
    });
    EXPECT_EQ(e.fault(), Fault::Refused);
    EXPECT_STREQ(e.what(), "analog channel 3: volt=6.00 V is outside the channel's limits -10.00..5.00 V (min..max)");
    EXPECT_EQ(tc::read_channels(5, Kind::Analog, {3})[0].values, before);
    // Channel 4's own limits refuse what channel 3's allow: channel 3 stays untouched too.
    tc::apply_settings(5, Kind::Analog, {4}, tc::parse_settings(Kind::Analog, {"max=1"}), caps);
    e = error_of([&] {
        tc::apply_settings(5, Kind::Analog, {3, 4}, tc::parse_settings(Kind::Analog, {"volt=2", "on=1"}), caps);
    });
    EXPECT_STREQ(e.what(), "analog channel 4: volt=2.00 V is outside the channel's limits -10.00..1.00 V (min..max)");
    EXPECT_EQ(tc::read_channels(5, Kind::Analog, {3})[0].values, before);
    // A channel beyond the board's eight analog outputs is refused, with the count taken from
    // caps.
    e = error_of([&] { tc::apply_settings(5, Kind::Analog, {9}, tc::parse_settings(Kind::Analog, {"volt=1"}), caps); });
    EXPECT_STREQ(e.what(), "no analog channel 9: the board has analog channels 1..8");
}

TEST_F(Board, FailedCallCarriesTheAdapterTexts) {
    // Every transfer of the analog-voltage read fails, so reading the first channel already
    // throws.
    open("sim:slot=5,fail=cmd:0x0A");
    tc::Error e = error_of([] { tc::read_channels(5, Kind::Analog, {1, 2}); });
    ASSERT_EQ(e.fault(), Fault::Call);
    EXPECT_EQ(e.exit_status(), 1);
    const tc::CallError &c = *e.call();
    EXPECT_EQ(c.function, "TAVLO_GetAnalogVolt");
    EXPECT_EQ(c.status, 3);
    EXPECT_EQ(c.io_message, "simulated fault (fail=cmd:0x0A)");
    // The driver's message is only checked for starting with KORVAN_Receive, since rfind at
    // position 0 tests a prefix. The full text then joins the function, the status, that message
    // and the I/O text in a fixed pattern.
    EXPECT_EQ(c.message.rfind("KORVAN_Receive", 0), 0u) << c.message;
    EXPECT_EQ(e.what(),
              "TAVLO_GetAnalogVolt failed with status 3: " + c.message + " (I/O: simulated fault (fail=cmd:0x0A))");
    // In JSON, a call failure carries function, status, message and io_message, while an Error
    // built from text alone carries only its message. A refusal exits with status 2, a call
    // failure with 1.
    EXPECT_EQ(tc::error_document(e).dump(), R"j({"error":{"function":"TAVLO_GetAnalogVolt","status":3,"message":")j" +
                                                c.message + R"j(","io_message":"simulated fault (fail=cmd:0x0A)"}})j");
    tc::Error refused(Fault::Refused, "no analog channel 9");
    EXPECT_EQ(tc::error_document(refused).dump(), R"({"error":{"message":"no analog channel 9"}})");
    EXPECT_EQ(refused.exit_status(), 2);
}

// Switches every output of the first two of each kind on, one driver call
// each, so that the n-th transfer of a state command is easy to count:
// 1 and 2 switch on, 3 and 4 are the turn-off of outputs 1 and 2.
void switch_some_on(uint8_t slot) {
    // Driver channel numbers start at 0, so 0 and 1 are the outputs the tools name 1 and 2. The
    // slot is selected once through the shared layer before the raw driver calls.
    tc::select_slot(slot);
    for (uint8_t ch = 0; ch < 2; ++ch) {
        // ASSERT_EQ returns only from this helper, so the calling test goes on after a failed
        // switch-on.
        ASSERT_EQ(TAVLO_SetPowerState(ch, 1), 0);
        ASSERT_EQ(TAVLO_SetAnalogState(ch, 1), 0);
        ASSERT_EQ(TAVLO_SetDigitalState(ch, 1), 0);
    }
}

// Collects the on value of every channel of one kind, in channel order, as 0.0 or 1.0.
std::vector<double> states_of(uint8_t slot, Kind kind, const tc::Capabilities &caps) {
    std::vector<double> out;
    for (const auto &ch : tc::read_channels(slot, kind, tc::all_channels(kind, caps))) out.push_back(ch.value("on"));
    return out;
}

TEST_F(Board, SafeStateTurnsEverythingOffPowerFirst) {
    open("sim:slot=5,analog=2,power=2,digital=2");
    tc::Capabilities caps = tc::read_capabilities(5);
    // Power 2 gets a 5 V setpoint first, so the read after safe_state can show that setpoints
    // survive.
    tc::apply_settings(5, Kind::Power, {2}, tc::parse_settings(Kind::Power, {"volt=5"}), caps);
    switch_some_on(5);
    for (Kind kind : tc::kKinds) EXPECT_EQ(states_of(5, kind, caps), (std::vector<double>{1.0, 1.0}));
    // safe_state takes only the slot, reads the capabilities itself and returns a report. Outputs
    // are turned off power first, then analog, then digital, each kind in channel order, and the
    // report names each output by kind and number.
    tc::OffReport r = tc::safe_state(5);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.switched_off,
              (std::vector<std::string>{"power 1", "power 2", "analog 1", "analog 2", "digital 1", "digital 2"}));
    for (Kind kind : tc::kKinds) EXPECT_EQ(states_of(5, kind, caps), (std::vector<double>{0.0, 0.0}));
    // Setpoints stay.
    EXPECT_EQ(tc::read_channels(5, Kind::Power, {2})[0].value("volt"), 5.0);
    EXPECT_EQ(r.failure_text(), "");
}

TEST_F(Board, SafeStateTriesEveryOutputWhenOneFails) {
    // Power 2 and digital 2 do not acknowledge their turn-off.
    open("sim:slot=5,analog=2,power=3,digital=2,fail=cmd:0x36@4,fail=cmd:0x37@4");
    tc::Capabilities caps = tc::read_capabilities(5);
    switch_some_on(5);
    // With three power outputs, power state transfers 1 and 2 are the switch-on, 3 is power 1 off,
    // 4 is power 2 off and 5 is power 3 off. Digital transfer 4 is digital 2 off. A failure does
    // not stop the run: power 3 and both analog outputs are still turned off.
    tc::OffReport r = tc::safe_state(5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.switched_off, (std::vector<std::string>{"power 1", "power 3", "analog 1", "analog 2", "digital 1"}));
    ASSERT_EQ(r.failures.size(), 2u);
    EXPECT_EQ(r.failed_what, (std::vector<std::string>{"power 2", "digital 2"}));
    EXPECT_EQ(r.failures[0].function, "TAVLO_SetPowerState");
    EXPECT_EQ(r.failures[0].io_message, "simulated fault (fail=cmd:0x36@4)");
    EXPECT_EQ(r.failures[1].function, "TAVLO_SetDigitalState");
    EXPECT_EQ(r.failures[1].io_message, "simulated fault (fail=cmd:0x37@4)");
    EXPECT_EQ(states_of(5, Kind::Power, caps), (std::vector<double>{0.0, 1.0, 0.0}));  // power 2 stayed on
    EXPECT_EQ(states_of(5, Kind::Analog, caps), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(states_of(5, Kind::Digital, caps), (std::vector<double>{0.0, 1.0}));
    // failure_text counts the failures and pairs each output's name with its call text, separated
    // by semicolons; with no failures it is empty.
    EXPECT_EQ(r.failure_text(),
              "2 calls failed turning off: power 2: " + r.failures[0].text() + "; digital 2: " + r.failures[1].text());
}

TEST_F(Board, AllOffNamesEveryFailedCall) {
    open("sim:slot=5,analog=2,power=2,digital=2,fail=cmd:0x21@3");  // analog 1's turn-off
    tc::Capabilities caps = tc::read_capabilities(5);
    switch_some_on(5);
    // all_off throws only after trying every output: power and digital still end off, and only
    // analog 1 stays on.
    tc::Error e = error_of([&] { tc::all_off(5, caps); });
    ASSERT_EQ(e.fault(), Fault::Call);
    ASSERT_EQ(e.calls().size(), 1u);
    EXPECT_EQ(e.call()->function, "TAVLO_SetAnalogState");
    // One failure reads as any failed call.
    EXPECT_EQ(e.what(), e.call()->text());
    EXPECT_EQ(e.call()->io_message, "simulated fault (fail=cmd:0x21@3)");
    EXPECT_EQ(states_of(5, Kind::Power, caps), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(states_of(5, Kind::Analog, caps), (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(states_of(5, Kind::Digital, caps), (std::vector<double>{0.0, 0.0}));

    // No switch_some_on here: all outputs are already off, yet both power turn-offs are still sent
    // and fail. So all_off sends the off command whether or not an output is on.
    open("sim:slot=5,analog=2,power=2,digital=2,fail=cmd:0x36");  // every power state transfer fails
    caps = tc::read_capabilities(5);
    e = error_of([&] { tc::all_off(5, caps); });
    ASSERT_EQ(e.calls().size(), 2u);
    EXPECT_EQ(std::string(e.what()),
              "2 calls failed turning off: power 1: " + e.calls()[0].text() + "; power 2: " + e.calls()[1].text());
    EXPECT_EQ(e.calls()[1].function, "TAVLO_SetPowerState");
}

TEST_F(Board, SafeStateReportsAFailedSelectionOrCapabilityRead) {
    open("sim:slot=5,fail=SetSlot");
    // A failed slot selection stops safe_state before any output. The report holds one failure,
    // named slot 5, and nothing is switched off.
    tc::OffReport r = tc::safe_state(5);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].function, "KORVAN_SetSlot");
    EXPECT_EQ(r.failed_what, std::vector<std::string>{"slot 5"});
    EXPECT_TRUE(r.switched_off.empty());
    open("sim:slot=5,fail=cmd:0x39");  // the power capability
    // A failed capability read is reported as capabilities, carrying the function that failed.
    r = tc::safe_state(5);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failed_what, std::vector<std::string>{"capabilities"});
    EXPECT_EQ(r.failures[0].io_message, "simulated fault (fail=cmd:0x39)");
    EXPECT_EQ(r.failures[0].function, "TAVLO_GetPowerCapability");
}

TEST_F(Board, SelectsTheSlotOfEachOperation) {
    open("sim:slot=5");
    tc::select_slot(7);  // another slot selected in between, as a server does
    // The read is expected to reach slot 5 although slot 7 was selected last, so each operation
    // selects its own slot.
    EXPECT_EQ(tc::read_identity(5).product_number, 4711001u);
    tc::select_slot(7);
    EXPECT_NO_THROW(tc::read_capabilities(5));
    tc::select_slot(7);
}

TEST_F(Board, InfoDocument) {
    // The port options fix the uptime and mark the 3 V supply as unavailable, which reads as null.
    // The uptime appears as 63.7099609375, which is floor(63.71 × 1024) / 1024 = 65239 / 1024, the
    // 1/1024 s step. A private simulated bus has neither a name nor a creation time.
    open("sim:slot=5,freeze,uptime=63.71,na=3v");
    auto doc = tc::info_document(5, tc::read_identity(5), tc::read_capabilities(5), tc::read_housekeeping(5),
                                 tc::read_uptime(5));
    EXPECT_EQ(
        doc.dump(),
        R"({"slot":5,"identity":{"product_id":"TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs",)"
        R"("product_number":4711001,"firmware_version":"1.05","firmware_date":"2026-11-20"},)"
        R"("capabilities":{"analog":{"count":8,"min":-10.0,"max":10.0},"power":{"count":4,"min":0.0,"max":30.0,"currmax":3.0},)"
        R"("digital":{"count":8}},"housekeeping":{"supply_5v":5.012,"supply_3v":null,"temperature_c":25.0},)"
        R"("uptime_s":63.7099609375,"port":{"kind":"simulated-private","name":null,"created":null}})");
}

// The port as the tools show it: what a KORVAN_PORT text selects, and when a shared bus was made.
TEST(Port, DescribesEachKind) {
    struct Case {
        const char *text;
        const char *kind;
        const char *name;
        const char *shown;
    };
    // A sim text, with or without settings, is a private simulated bus with an empty name. A
    // device path or an i2c: text is an i2c-dev bus whose name is the whole text, options
    // included. Here created is unset in each case.
    for (const Case &c : {
             Case{"sim", "simulated-private", "", "simulated private bus (this program's own)"},
             Case{"sim:slot=3,analog=2", "simulated-private", "", "simulated private bus (this program's own)"},
             Case{"/dev/i2c-1,slotreg=0x70", "i2c-dev", "/dev/i2c-1,slotreg=0x70",
                  "i2c-dev bus /dev/i2c-1,slotreg=0x70"},
             Case{"i2c:3", "i2c-dev", "i2c:3", "i2c-dev bus i2c:3"},
         }) {
        tc::PortInfo p = tc::describe_port(c.text);
        EXPECT_STREQ(p.kind_name(), c.kind) << c.text;
        EXPECT_EQ(p.name, c.name) << c.text;
        EXPECT_EQ(p.text(), c.shown) << c.text;
        EXPECT_FALSE(p.created) << c.text;
        EXPECT_EQ(p.simulated(), std::string_view(c.kind) != "i2c-dev");
    }
    // Unset or empty: the shared bus "default"; "sim:shared=NAME" and "sim:shared" among other settings.
    for (const char *text : {static_cast<const char *>(nullptr), "", "sim:shared", "sim:slot=5,shared"})
        EXPECT_EQ(tc::describe_port(text).name, "default");
    EXPECT_EQ(tc::describe_port("sim:slot=5,shared=lab_2").name, "lab_2");
}

TEST(Port, SharedBusSinceItWasMade) {
    // The name carries the process id, so concurrent runs use different buses. Removing the
    // segment first makes sure KORVAN_Open below makes the bus anew.
    const std::string name = "common-port-" + std::to_string(getpid());
    const std::string port = "sim:shared=" + name;
    const std::string segment = "/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + name;
    ::unlink(segment.c_str());
    // Before the segment exists, the port is already known as a shared bus, but it has no creation
    // time, shown as null in JSON.
    tc::PortInfo before = tc::describe_port(port.c_str());
    EXPECT_STREQ(before.kind_name(), "simulated-shared");
    EXPECT_FALSE(before.created);  // not made yet
    EXPECT_EQ(before.text(), "simulated shared bus '" + name + "'");
    EXPECT_EQ(tc::port_json(before).dump(), R"({"kind":"simulated-shared","name":")" + name + R"(","created":null})");

    // t0 and t1 bracket the open, and the creation time must fall within that window widened by a
    // second on each side.
    auto t0 = std::chrono::system_clock::now();
    setenv("KORVAN_PORT", port.c_str(), 1);
    ASSERT_EQ(KORVAN_Open(), 0);
    auto t1 = std::chrono::system_clock::now();
    tc::PortInfo p = tc::opened_port();
    ASSERT_TRUE(p.created);
    EXPECT_GE(*p.created, t0 - std::chrono::seconds(1));
    EXPECT_LE(*p.created, t1 + std::chrono::seconds(1));
    // The text shows the creation time as local HH:MM for a bus made today, while the JSON gives
    // it in UTC as an ISO timestamp to the second.
    std::time_t made = std::chrono::system_clock::to_time_t(*p.created);
    std::tm tm{};
    localtime_r(&made, &tm);
    char hhmm[8], iso[32];
    std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
    gmtime_r(&made, &tm);
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_EQ(p.text(), "simulated shared bus '" + name + "' (since " + hhmm + ")");
    EXPECT_EQ(tc::port_json(p).dump(),
              R"({"kind":"simulated-shared","name":")" + name + R"(","created":")" + iso + R"("})");
    // A bus made on an earlier day shows its date as well.
    p.created = std::chrono::system_clock::now() - std::chrono::hours(24 * 40);
    EXPECT_TRUE(std::regex_match(p.text(), std::regex(".*\\(since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\\)")))
        << p.text();
    ::unlink(segment.c_str());
    unsetenv("KORVAN_PORT");
}

TEST_F(Board, GetDocument) {
    open("sim:slot=5");
    tc::Capabilities caps = tc::read_capabilities(5);
    // Analog 2 is set to 0.57 V and switched on; power 1 keeps its defaults.
    tc::apply_settings(5, Kind::Analog, {2}, tc::parse_settings(Kind::Analog, {"volt=0.57", "on=1"}), caps);
    std::vector<tc::ChannelReading> r = tc::read_channels(5, Kind::Analog, {2});
    auto p = tc::read_channels(5, Kind::Power, {1});
    r.insert(r.end(), p.begin(), p.end());
    // Readings are grouped under each kind named, in the order of the kinds list, and a kind with
    // no reading gives an empty array. on is written as a boolean, and whole numbers keep a
    // decimal point (-10.0). A document asked for one kind carries only that kind.
    EXPECT_EQ(tc::get_document(5, {Kind::Analog, Kind::Power, Kind::Digital}, r).dump(),
              R"({"slot":5,"analog":[{"channel":2,"volt":0.57,"min":-10.0,"max":10.0,"on":true}],)"
              R"("power":[{"channel":1,"volt":0.0,"curr":0.0,"min":0.0,"max":30.0,"currmax":3.0,"on":false}],)"
              R"("digital":[]})");
    EXPECT_EQ(tc::get_document(5, {Kind::Digital}, tc::read_channels(5, Kind::Digital, {1})).dump(),
              R"({"slot":5,"digital":[{"channel":1,"on":false}]})");
}

}  // namespace
