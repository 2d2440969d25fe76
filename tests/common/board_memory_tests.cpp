// What the shared layer keeps of a slot's board, seen on the bus: the
// exchanges each operation makes, from the adapter's trace of a private
// simulated bus, as command bytes and written bytes.
#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"

#include <tavlo.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tc = tavlo::common;
using tc::Fault;
using tc::Kind;

namespace {

const tc::Quantity &q(Kind kind, const char *name) { return *tc::find_quantity(kind, name); }

class Exchanges : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/board-memory-trace-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        trace_ = path;
        setenv("KORVAN_TRACE", trace_.c_str(), 1);
    }
    void TearDown() override {
        tc::memory::keep_limits(false);
        unsetenv("KORVAN_TRACE");
        std::remove(trace_.c_str());
    }
    // The trace goes on across opens.
    void open(const std::string &port) { tc::open_adapter(port); }
    // The exchanges since the last call: "query 38", "write 09 7B 00",
    // "probe"; a failed one ends in " failed".
    std::vector<std::string> taken() {
        std::ifstream f(trace_);
        std::vector<std::string> out;
        std::string line;
        for (size_t n = 0; std::getline(f, line); ++n) {
            if (n < taken_) continue;
            taken_ = n + 1;
            std::string what;
            for (const char *kind : {" write W=[", " query W=[", " read R=["}) {
                size_t at = line.find(kind);
                if (at == std::string::npos) continue;
                size_t from = at + std::string(kind).size();
                what = std::string(kind).substr(1, 5) + " " + line.substr(from, line.find(']', from) - from);
            }
            if (line.find(" probe ") != std::string::npos) what = "probe";
            if (line.find(" status=0 ") == std::string::npos) what += " failed";
            out.push_back(what);
        }
        return out;
    }
    using List = std::vector<std::string>;
    const List kCapabilities{"query 38", "query 39", "query 3A"};

    std::string trace_;
    size_t taken_ = 0;
};

template <class F> tc::Error error_of(F f) {
    try {
        f();
    } catch (const tc::Error &e) {
        return e;
    }
    ADD_FAILURE() << "no error thrown";
    return tc::Error(Fault::Syntax, "none");
}

TEST_F(Exchanges, CapabilitiesAreReadOncePerSlotAndOpen) {
    open("sim:slot=5+6");
    EXPECT_EQ(tc::read_capabilities(5).analog.count, 8u);
    EXPECT_EQ(taken(), kCapabilities);
    tc::read_capabilities(5);
    EXPECT_EQ(taken(), List{});
    tc::read_capabilities(6);  // another slot, another board
    EXPECT_EQ(taken(), kCapabilities);
    // Another port: what was known of the old one does not hold.
    open("sim:slot=5,analog=2");
    EXPECT_EQ(tc::read_capabilities(5).analog.count, 2u);
    EXPECT_EQ(taken(), kCapabilities);
}

TEST_F(Exchanges, ASettingReadsOnlyTheLimitsItsCheckNeeds) {
    open("sim:slot=5");
    tc::read_capabilities(5);
    taken();
    struct Case {
        Kind kind;
        std::vector<std::pair<const char *, double>> settings;
        std::vector<std::string> exchanges;
    } cases[] = {
        // The voltage between the channel's min and max (channel 1: 0x11, 0x19), then 1.234 V as 123 steps.
        {Kind::Analog, {{"volt", 1.234}}, {"query 11", "query 19", "write 09 7B 00"}},
        {Kind::Analog, {{"on", 1}}, {"write 21 FF 00"}},
        {Kind::Power, {{"curr", 0.5}}, {"query 32", "write 2E F4 01"}},
        {Kind::Power, {{"on", 0}}, {"write 36 00 00"}},
        {Kind::Digital, {{"on", 1}}, {"write 37 01 01"}},
        // Both limits: only the old maximum, which decides their order (min 1 V <= old max: min first).
        {Kind::Power, {{"min", 1}, {"max", 20}}, {"query 2A", "write 26 64 00", "write 2A D0 07"}},
        {Kind::Power, {{"currmax", 2}}, {"write 32 D0 07"}},
    };
    for (const Case &c : cases) {
        std::vector<tc::Setting> settings;
        for (auto [name, value] : c.settings) settings.push_back({&q(c.kind, name), value});
        tc::apply(5, c.kind, {1}, settings);
        EXPECT_EQ(taken(), c.exchanges) << tc::kind_name(c.kind) << " " << c.settings[0].first;
    }
}

TEST_F(Exchanges, TheBusOwnerKeepsTheLimitsItReadAndWrote) {
    open("sim:slot=5");
    tc::memory::keep_limits(true);
    tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "volt"), 1.0}});
    EXPECT_EQ(taken(), (List{"query 38", "query 39", "query 3A", "query 11", "query 19", "write 09 64 00"}));
    tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "volt"), 2.0}});
    EXPECT_EQ(taken(), List{"write 09 C8 00"});
    // A limit written is known as written.
    tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "max"), 5.0}});
    EXPECT_EQ(taken(), List{"write 19 F4 01"});
    EXPECT_EQ(error_of([&] {
                  tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "volt"), 6.0}});
              }).fault(),
              Fault::Refused);
    // Refused on kept limits: read again (the board's too), still refused, nothing written.
    EXPECT_EQ(taken(), (List{"query 38", "query 39", "query 3A", "query 11", "query 19"}));
    // Another program widens the limit behind this one's back: the refusal on the kept 5 V is made again on
    // what the board holds, which takes 6 V.
    ASSERT_EQ(TAVLO_SetMaxAnalogVolt(0, 8.0), 0);
    taken();
    tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "volt"), 6.0}});
    EXPECT_EQ(taken(), (List{"query 38", "query 39", "query 3A", "query 11", "query 19", "write 09 58 02"}));
    // A read of a limit refreshes what is kept; other processes keep nothing.
    ASSERT_EQ(TAVLO_SetMaxAnalogVolt(0, 7.0), 0);
    EXPECT_EQ(tc::read_quantity(5, q(Kind::Analog, "max"), 1), 7.0);
    taken();
    EXPECT_EQ(error_of([&] {
                  tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "volt"), 7.5}});
              }).fault(),
              Fault::Refused);
    EXPECT_EQ(taken(), (List{"query 38", "query 39", "query 3A", "query 11", "query 19"}));
    tc::memory::keep_limits(false);
    tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "volt"), 1.0}});
    EXPECT_EQ(taken(), (List{"query 11", "query 19", "write 09 64 00"}));
}

TEST_F(Exchanges, ValuesBeyondTheLimitsAreRefusedBeforeAnyWrite) {
    open("sim:slot=5");
    tc::memory::keep_limits(true);
    tc::apply(5, Kind::Power, {2}, {{&q(Kind::Power, "volt"), 1.0}});
    taken();
    struct Case {
        Kind kind;
        const char *name;
        double value;
        const char *text;
    } cases[] = {
        {Kind::Power, "volt", 30.01, "power channel 2: volt=30.01 V is outside the board's limits 0.00..30.00 V"},
        {Kind::Power, "curr", 3.001, "power channel 2: curr=3.001 A is outside the board's limits 0.000..3.000 A"},
        {Kind::Analog, "max", 10.01, "analog channel 2: max=10.01 V is outside the board's limits -10.00..10.00 V"},
    };
    for (const Case &c : cases) {
        tc::Error e = error_of([&] { tc::apply(5, c.kind, {2}, {{&q(c.kind, c.name), c.value}}); });
        EXPECT_EQ(e.fault(), Fault::Refused);
        EXPECT_STREQ(e.what(), c.text);
        for (const std::string &x : taken()) EXPECT_EQ(x.rfind("query", 0), 0u) << c.text << ": " << x;
    }
    // Several channels: all are checked before the first is written.
    EXPECT_STREQ(error_of([&] {
                     tc::apply(5, Kind::Analog, {1, 9}, {{&q(Kind::Analog, "volt"), 1.0}});
                 }).what(),
                 "no analog channel 9: the board has analog channels 1..8");
    for (const std::string &x : taken()) EXPECT_EQ(x.rfind("query", 0), 0u) << x;
}

TEST_F(Exchanges, KeptPropertiesThatRefuseAreReadAgain) {
    open("sim:slot=5");
    // As if another card with 2 analog outputs up to 5 V had been kept.
    tc::Capabilities small = tc::fresh_capabilities(5);
    small.analog.count = 2;
    small.analog.max = 5.0;
    tc::memory::keep(5, small);
    taken();
    EXPECT_EQ(tc::channels_of(5, Kind::Analog, std::vector<unsigned>{8}), std::vector<unsigned>{8});
    EXPECT_EQ(taken(), kCapabilities);
    tc::memory::keep(5, small);
    tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "volt"), 7.0}});
    EXPECT_EQ(taken(), (List{"query 11", "query 19", "query 38", "query 39", "query 3A", "query 11", "query 19",
                             "write 09 BC 02"}));
}

TEST_F(Exchanges, AFailedExchangeForgetsTheSlot) {
    // The card refuses the first write of analog channel 1's voltage.
    open("sim:slot=5+6,fail=cmd:0x09@1");
    tc::read_capabilities(5);
    tc::read_capabilities(6);
    taken();
    EXPECT_EQ(error_of([&] {
                  tc::apply(5, Kind::Analog, {1}, {{&q(Kind::Analog, "on"), 1.0}, {&q(Kind::Analog, "volt"), 1.0}});
              }).fault(),
              Fault::Call);
    EXPECT_EQ(taken(), (List{"query 11", "query 19", "write 09 64 00 failed"}));
    EXPECT_FALSE(tc::memory::capabilities(5));
    EXPECT_TRUE(tc::memory::capabilities(6));  // the other slot's board answered all along
    tc::read_capabilities(5);
    EXPECT_EQ(taken(), kCapabilities);
}

TEST_F(Exchanges, APulledCardIsReadAgainWhenItIsBack) {
    // Out after 3 exchanges, back after 1 more.
    open("sim:slot=5,pull=3:1");
    tc::read_capabilities(5);
    EXPECT_EQ(taken(), kCapabilities);
    EXPECT_EQ(error_of([&] { tc::read_quantity(5, q(Kind::Analog, "volt"), 1); }).fault(), Fault::Call);
    EXPECT_EQ(taken(), List{"query 09 failed"});
    tc::read_capabilities(5);
    EXPECT_EQ(taken(), kCapabilities);
}

TEST_F(Exchanges, AnEmptySlotKeepsNothing) {
    open("sim:slot=5");
    tc::memory::keep(6, tc::fresh_capabilities(5));
    EXPECT_FALSE(tc::board_present(6));
    EXPECT_FALSE(tc::memory::capabilities(6));
    EXPECT_TRUE(tc::board_present(5));
    EXPECT_TRUE(tc::memory::capabilities(5));
}

TEST_F(Exchanges, TheSafeStateSwitchesOffWhatTheBoardHasNow) {
    open("sim:slot=5,analog=1,digital=1");
    tc::Capabilities none = tc::fresh_capabilities(5);
    none.power.count = 0;
    tc::memory::keep(5, none);
    taken();
    tc::OffReport r = tc::safe_state(5);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.switched_off,
              (std::vector<std::string>{"power 1", "power 2", "power 3", "power 4", "analog 1", "digital 1"}));
    EXPECT_EQ(taken(), (List{"query 38", "query 39", "query 3A", "write 36 00 00", "write 36 00 01", "write 36 00 02",
                             "write 36 00 03", "write 21 00 00", "write 37 00 01"}));
}

TEST_F(Exchanges, MinAndMaxOfAQuantity) {
    open("sim:slot=5");
    tc::memory::keep_limits(true);
    tc::apply(5, Kind::Power, {3}, {{&q(Kind::Power, "min"), 2.0}, {&q(Kind::Power, "max"), 12.5}});
    taken();
    EXPECT_EQ(tc::value_range(5, q(Kind::Power, "volt"), 3), std::make_pair(2.0, 12.5));
    EXPECT_EQ(tc::value_range(5, q(Kind::Power, "curr"), 3), std::make_pair(0.0, 3.0));  // read: 0x34
    EXPECT_EQ(tc::value_range(5, q(Kind::Power, "max"), 3), std::make_pair(0.0, 30.0));
    EXPECT_EQ(taken(), List{"query 34"});
    EXPECT_STREQ(error_of([&] { tc::value_range(5, q(Kind::Power, "volt"), 5); }).what(),
                 "no power channel 5: the board has power channels 1..4");
}

}  // namespace
