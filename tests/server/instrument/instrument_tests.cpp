// The rules every front end meets through the instrument: read-only, the device lock, a latched trip, the
// slots the safe state covers, whose commands restart the watchdog, the administrator's protection.
#include "instrument/instrument.h"

#include "tavlo_common/board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>

using tavlo::server::Client;
using tavlo::server::FrontEnd;
using tavlo::server::Instrument;
using tavlo::server::Refused;
namespace common = tavlo::common;

namespace {

using Change = Instrument::Change;

const Client kHolder{FrontEnd::Vxi11, "10.0.0.7", 7};
const Client kOtherLink{FrontEnd::Vxi11, "10.0.0.8", 8};
const Client kRaw{FrontEnd::Raw, "10.0.0.9", 0};
const Client kPage{FrontEnd::Http, "10.0.0.10", 0};

class InstrumentTest : public ::testing::Test {
protected:
    void SetUp() override { common::open_adapter(std::string("sim:slot=5+6")); }

    // Whether apply() let fn run, or why not.
    std::string attempt(Instrument &in, const Client &client, Change change, uint8_t slot = 5) {
        bool ran = false;
        try {
            in.apply(client, slot, change, "test_write", [&] { ran = true; });
        } catch (const Refused &e) {
            EXPECT_FALSE(ran);
            return e.what();
        }
        return ran ? "ran" : "not run";
    }

    bool power_on(uint8_t slot, unsigned channel) {
        return common::read_channels(slot, common::Kind::Power, {channel})[0].value("on") != 0;
    }
    void switch_power_on(Instrument &in, const Client &client) {
        const common::Quantity &on = *common::find_quantity(common::Kind::Power, "on");
        in.apply(client, 5, Instrument::change_of(on, 1), "apply_settings", [&] {
            common::apply_settings(5, common::Kind::Power, {1, 2}, {{&on, 1}},
                                   common::read_capabilities(5));
        });
    }

    boost::asio::io_context io;
};

TEST_F(InstrumentTest, ChangeOfASetting) {
    const common::Quantity &on = *common::find_quantity(common::Kind::Power, "on");
    const common::Quantity &volt = *common::find_quantity(common::Kind::Power, "volt");
    EXPECT_EQ(Instrument::change_of(on, 1), Change::SwitchOn);
    EXPECT_EQ(Instrument::change_of(on, 0), Change::SwitchOff);
    EXPECT_EQ(Instrument::change_of(volt, 0), Change::Settings);
    EXPECT_EQ(Instrument::change_of(volt, 12), Change::Settings);
}

TEST_F(InstrumentTest, ReadOnlyRefusesEveryChangeAndSendsNothing) {
    Instrument in(io, 5, true);
    for (Change change : {Change::Settings, Change::SwitchOn, Change::SwitchOff})
        EXPECT_EQ(attempt(in, kRaw, change), "the server is read-only");
    EXPECT_THROW(in.off(kRaw, 5), Refused);
    EXPECT_THROW(in.set_watchdog(kRaw, true), Refused);
    EXPECT_THROW(in.set_temperature_limit(kRaw, 60), Refused);
    EXPECT_THROW(in.clear_trip(kRaw), Refused);
    EXPECT_FALSE(in.protection().watchdog_on());
    EXPECT_EQ(in.board().counters().count("test_write"), 0u);
}

// A lock guards its holder's settings from the others' changes, not the board from being made safe.
TEST_F(InstrumentTest, TheLockGuardsSettingsButNeverSwitchingOff) {
    Instrument in(io, 5, false);
    switch_power_on(in, kRaw);
    ASSERT_TRUE(in.lock(kHolder));
    EXPECT_FALSE(in.lock(kOtherLink));
    EXPECT_FALSE(in.lock(kRaw));  // only a link can hold it
    const std::string locked = "the board is locked by the VXI-11 client at 10.0.0.7";
    for (const Client *other : {&kOtherLink, &kRaw, &kPage}) {
        EXPECT_EQ(attempt(in, *other, Change::Settings), locked);
        EXPECT_EQ(attempt(in, *other, Change::SwitchOn), locked);
        EXPECT_EQ(attempt(in, *other, Change::SwitchOff), "ran");
        try {
            in.clear_trip(*other);
            ADD_FAILURE() << "clearing a trip is a change like the others";
        } catch (const Refused &e) {
            EXPECT_EQ(e.why(), Refused::Why::Locked);
        }
        EXPECT_THROW(in.set_watchdog(*other, true), Refused);
        EXPECT_THROW(in.set_watchdog_delay(*other, 5), Refused);
        EXPECT_THROW(in.set_temperature_limit(*other, 60), Refused);
    }
    // *RST's switch-off from another client goes through: every output off.
    in.off(kRaw, 5);
    EXPECT_FALSE(power_on(5, 1));
    EXPECT_FALSE(power_on(5, 2));
    for (Change change : {Change::Settings, Change::SwitchOn, Change::SwitchOff})
        EXPECT_EQ(attempt(in, kHolder, change), "ran");
    EXPECT_FALSE(in.unlock(kOtherLink));
    EXPECT_TRUE(in.unlock(kHolder));
    EXPECT_EQ(attempt(in, kRaw, Change::Settings), "ran");
}

// The holder is the controller: another client polling must not keep a dead controller's outputs on.
TEST_F(InstrumentTest, WhileLockedOnlyTheHoldersCommandsRestartTheWatchdog) {
    struct Case {
        const Client *talking;
        bool trips;
    };
    for (Case c : {Case{&kRaw, true}, Case{&kOtherLink, true}, Case{&kHolder, false}}) {
        boost::asio::io_context loop;
        Instrument in(loop, 5, false);
        in.set_watchdog_delay(kHolder, 1);
        in.set_watchdog(kHolder, true);
        ASSERT_TRUE(in.lock(kHolder));
        for (int i = 0; i < 7; ++i) {  // 1.4 s of commands, 0.2 s apart
            loop.run_for(std::chrono::milliseconds(200));
            in.heard(*c.talking);
        }
        EXPECT_EQ(in.protection().tripped(), c.trips) << c.talking->address;
    }
    // Without a lock anybody keeps it alive.
    Instrument in(io, 5, false);
    in.set_watchdog_delay(kRaw, 1);
    in.set_watchdog(kRaw, true);
    for (int i = 0; i < 7; ++i) {
        io.run_for(std::chrono::milliseconds(200));
        in.heard(kPage);
    }
    EXPECT_FALSE(in.protection().tripped());
}

TEST_F(InstrumentTest, ALatchedTripRefusesSwitchingOnOnly) {
    Instrument in(io, 5, false);
    switch_power_on(in, kRaw);
    in.set_watchdog_delay(kRaw, 1);
    in.set_watchdog(kRaw, true);
    io.run_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(in.protection().tripped());
    EXPECT_FALSE(power_on(5, 1));
    EXPECT_EQ(attempt(in, kRaw, Change::SwitchOn),
              "output protection tripped (WDOG): nothing is switched on until OUTPut:PROTection:CLEar");
    EXPECT_EQ(attempt(in, kRaw, Change::Settings), "ran");
    EXPECT_EQ(attempt(in, kRaw, Change::SwitchOff), "ran");
    in.clear_trip(kRaw);
    EXPECT_EQ(attempt(in, kRaw, Change::SwitchOn), "ran");
}

// The trip's switch-off covers the server's slot and the slots where clients wrote to a board; a slot where
// no board answers never joins it, however many clients try.
TEST_F(InstrumentTest, TheSafeStateCoversOnlySlotsWhereABoardAnswered) {
    Instrument in(io, 5, false);
    for (uint8_t empty : {uint8_t(7), uint8_t(200), uint8_t(255)}) {
        EXPECT_THROW(in.apply(kRaw, empty, Change::SwitchOn, "apply_settings",
                              [&] { common::read_capabilities(empty); }),
                     common::Error);
        EXPECT_FALSE(in.protection().covers(empty)) << int(empty);
    }
    // A write that fails in a slot with a board (a value beyond its limits) still counts: the board is there.
    EXPECT_THROW(in.apply(kRaw, 6, Change::Settings, "apply_settings",
                          [&] { throw common::Error(common::Fault::Refused, "beyond the limits"); }),
                 common::Error);
    EXPECT_TRUE(in.protection().covers(6));
    EXPECT_EQ(in.protection().slots(), (std::set<uint8_t>{5, 6}));
}

TEST_F(InstrumentTest, TheAdministratorsProtectionMayBeTightenedNeverLoosened) {
    Instrument in(io, 5, false);
    in.administer({600.0, 70.0, "the command line"});
    EXPECT_TRUE(in.protection().watchdog_on());
    EXPECT_EQ(in.protection().watchdog_delay(), 600);
    EXPECT_EQ(in.protection().temperature_limit(), 70);
    const std::string watchdog = "the watchdog was set by the administrator (the command line): a client may "
                                 "shorten its delay, not switch it off or make it longer than 600 s";
    const std::string level = "the over-temperature level was set by the administrator (the command line): a "
                              "client may lower it, not switch it off or raise it above 70.00 C";
    auto refusal = [&](auto &&call) -> std::string {
        try {
            call();
        } catch (const Refused &e) {
            EXPECT_EQ(e.why(), Refused::Why::Administered);
            return e.what();
        }
        return "allowed";
    };
    EXPECT_EQ(refusal([&] { in.set_watchdog(kRaw, false); }), watchdog);
    EXPECT_EQ(refusal([&] { in.set_watchdog_delay(kRaw, 601); }), watchdog);
    EXPECT_EQ(refusal([&] { in.set_temperature_limit(kRaw, std::nullopt); }), level);
    EXPECT_EQ(refusal([&] { in.set_temperature_limit(kRaw, 70.5); }), level);
    EXPECT_EQ(in.protection().watchdog_delay(), 600);
    EXPECT_TRUE(in.protection().watchdog_on());
    EXPECT_EQ(in.protection().temperature_limit(), 70);
    // Tighter is allowed, and back up to the administrator's own.
    EXPECT_EQ(refusal([&] { in.set_watchdog_delay(kRaw, 5); }), "allowed");
    EXPECT_EQ(refusal([&] { in.set_watchdog(kRaw, true); }), "allowed");
    EXPECT_EQ(refusal([&] { in.set_temperature_limit(kRaw, 40); }), "allowed");
    EXPECT_EQ(in.protection().watchdog_delay(), 5);
    EXPECT_EQ(in.protection().temperature_limit(), 40);
    EXPECT_EQ(refusal([&] { in.set_watchdog_delay(kRaw, 600); }), "allowed");
    // Without the administrator's settings a client may switch them off.
    Instrument free(io, 5, false);
    free.set_watchdog(kRaw, true);
    EXPECT_EQ(refusal([&] { free.set_watchdog(kRaw, false); }), "allowed");
}

}  // namespace
