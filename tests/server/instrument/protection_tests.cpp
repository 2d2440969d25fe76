// The protection alone, without any front end: its events, its trip over every slot it covers, the
// administrator's settings.
#include "protection/protection.h"

#include "tavlo_common/board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

using tavlo::server::AdministeredProtection;
using tavlo::server::BoardAccess;
using tavlo::server::Protection;
using tavlo::server::TripCause;
namespace common = tavlo::common;

namespace {

// Fixture for each test: a simulated adapter with boards in slots 5 and 6, a loop on which the
// protection's timers run, and access to slot 5. A watchdog only trips while io runs.
class ProtectionTest : public ::testing::Test {
protected:
    // Runs before each test builds its Protection, so every board call reaches the simulated slots
    // 5 and 6.
    void SetUp() override { common::open_adapter(std::string("sim:slot=5+6")); }

    // The events heard, as letters: T tripped, C cleared, S settings changed.
    std::string heard;
    // Kept as a member so listening lasts the whole test; resetting a Subscription ends its
    // callbacks.
    Protection::Subscription listening;
    void listen(Protection &p) {
        listening = p.subscribe([this](Protection::Event e) {
            // One letter per event, so a sequence of events compares as a string such as "SSTC".
            heard += e == Protection::Event::Tripped ? 'T' : e == Protection::Event::Cleared ? 'C' : 'S';
        });
    }

    boost::asio::io_context io;
    BoardAccess board{5};
};

TEST_F(ProtectionTest, EveryListenerHearsSettingsTripsAndClears) {
    Protection p(io, board);
    listen(p);
    std::string second;
    // The second listener hears events only until more.reset(), so it gets just the two settings
    // changes.
    Protection::Subscription more = p.subscribe([&](Protection::Event) { second += '*'; });
    p.set_watchdog_delay(1);
    p.set_watchdog(true);
    p.set_watchdog(true);  // no change: nothing to hear
    EXPECT_EQ(heard, "SS");
    more.reset();
    // 1200 ms is past the 1 s delay with no heard client, so the watchdog fires.
    io.run_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(p.tripped());
    EXPECT_EQ(p.cause(), TripCause::Watchdog);
    EXPECT_EQ(p.watchdog_seconds_left(), 0.0);
    p.clear();
    p.clear();  // not tripped: nothing to hear
    EXPECT_EQ(heard, "SSTC");
    EXPECT_EQ(second, "**");  // gone before the trip
    EXPECT_FALSE(p.tripped());
    // Clearing restarts the watchdog from its full 1 s delay, so more than half of it remains.
    EXPECT_GT(*p.watchdog_seconds_left(), 0.5);  // running again from the clear
}

// Every channel of every kind is switched on in both slots, so the trip's switch-off has outputs
// to turn off and count.
TEST_F(ProtectionTest, ATripSwitchesOffEverySlotItCoversAndSaysSo) {
    for (uint8_t slot : {5, 6})
        for (common::Kind kind : common::kKinds) {
            auto caps = common::read_capabilities(slot);
            const common::Quantity &on = *common::find_quantity(kind, "on");
            common::apply_settings(slot, kind, common::all_channels(kind, caps), {{&on, 1}}, caps);
        }
    Protection p(io, board);
    // Slot 5 comes from the board access; add_slot brings slot 6 under the trip as well, as the
    // text and the readback of both slots check.
    p.add_slot(6);
    p.set_watchdog_delay(1);
    p.set_watchdog(true);
    io.run_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(p.tripped());
    EXPECT_EQ(p.trip_text(), "protection tripped, WDOG: no command from any client for 1 s; safe state: slot 5: 20 "
                             "outputs off; slot 6: 20 outputs off");
    for (uint8_t slot : {5, 6})
        for (common::Kind kind : common::kKinds)
            for (const auto &r :
                 common::read_channels(slot, kind, common::all_channels(kind, common::read_capabilities(slot))))
                EXPECT_EQ(r.value("on"), 0) << int(slot) << " " << r.channel;
    EXPECT_EQ(p.switch_on_refusal(),
              "output protection tripped (WDOG): nothing is switched on until OUTPut:PROTection:CLEar");
}

TEST_F(ProtectionTest, LooseningIsMeasuredAgainstTheAdministratorsSettings) {
    Protection p(io, board);
    // Nothing administered: anything goes.
    EXPECT_EQ(p.loosening_watchdog(false, 60), std::nullopt);
    EXPECT_EQ(p.loosening_temperature(std::nullopt), std::nullopt);
    // Administers a 30 s watchdog and no temperature limit: the watchdog comes on, and the limit
    // stays unset.
    p.administer(AdministeredProtection{30.0, std::nullopt, "the state file"});
    EXPECT_TRUE(p.watchdog_on());
    EXPECT_EQ(p.temperature_limit(), std::nullopt);
    struct Case {
        bool on;
        double delay;
        bool refused;
    };
    // Keeping it on with a delay of 30 s or less is accepted; 30.5 s, or switching it off at any
    // delay, is refused.
    for (Case c : {Case{true, 30, false}, Case{true, 1, false}, Case{true, 30.5, true}, Case{false, 30, true},
                   Case{false, 1, true}})
        EXPECT_EQ(p.loosening_watchdog(c.on, c.delay).has_value(), c.refused) << c.on << " " << c.delay;
    EXPECT_EQ(*p.loosening_watchdog(false, 30),
              "the watchdog was set by the administrator (the state file): a client may shorten its delay, not "
              "switch it off or make it longer than 30 s");
    // Only what was administered is held.
    EXPECT_EQ(p.loosening_temperature(std::nullopt), std::nullopt);
}

}  // namespace
