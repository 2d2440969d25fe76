// Slew limits: the plan of a ramp's steps, and the ramps on a loop of their own over a private simulated bus:
// where they start, that each step is a checked write of the client's that the lock and a trip stop, that
// switching off never ramps.
#include "instrument/instrument.h"
#include "instrument/ramp_plan.h"

#include "tavlo_common/board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

using tavlo::server::Client;
using tavlo::server::FrontEnd;
using tavlo::server::Instrument;
using tavlo::server::RampPlan;
using tavlo::server::Ramps;
using tavlo::server::Refused;
namespace common = tavlo::common;
using namespace std::chrono_literals;

namespace {

TEST(RampPlanTest, StepsAndValues) {
    struct Case {
        double from, to, rate, board_step;
        std::chrono::milliseconds min_interval;
        size_t steps;
        std::chrono::nanoseconds interval;
        double second;  // value(2)
    };
    const Case cases[] = {
        {0, 10, 10, 0.01, 10ms, 100, 10ms, 0.2},          // 0 to 10 V at 10 V/s: 100 steps of 0.1 V
        {10, 0, 10, 0.01, 10ms, 100, 10ms, 9.8},          // down as up
        {0, 1, 20, 0.01, 10ms, 5, 10ms, 0.4},             // 0.2 V a step
        {0, 0.05, 0.1, 0.01, 10ms, 5, 100ms, 0.02},       // slow: one board step per 100 ms
        {0, 0.15, 10, 0.01, 10ms, 2, 10ms, 0.15},         // the last step lands on the target, not beyond
        {1, 1, 10, 0.01, 10ms, 0, 10ms, 1},               // nowhere to go
        {0, 1.5, 1000, 0.001, 10ms, 1, 10ms, 1.5},        // a step's worth away: one write
    };
    for (const Case &c : cases) {
        RampPlan p = RampPlan::make(c.from, c.to, c.rate, c.board_step, c.min_interval);
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + " at " + std::to_string(c.rate));
        EXPECT_EQ(p.steps(), c.steps);
        EXPECT_EQ(p.interval, c.interval);
        EXPECT_NEAR(p.value(2), c.second, 1e-9);
        EXPECT_EQ(p.value(p.steps()), c.to);
    }
}

TEST(RampPlanTest, TheLineBetweenTheSteps) {
    RampPlan p = RampPlan::make(2, -1, 3, 0.01, 10ms);
    EXPECT_DOUBLE_EQ(p.duration(), 1.0);
    EXPECT_EQ(p.value_at(-1), 2.0);
    EXPECT_DOUBLE_EQ(p.value_at(0.5), 0.5);
    EXPECT_EQ(p.value_at(1.0), -1.0);
    EXPECT_EQ(p.value_at(7), -1.0);
}

TEST(RampPlanTest, NeverFasterThanItsRate) {
    RampPlan p = RampPlan::make(-3.7, 8.2, 7.3, 0.01, 10ms);
    double per_step = 7.3 * std::chrono::duration<double>(p.interval).count();
    double last = p.from;
    for (size_t n = 1; n <= p.steps(); ++n) {
        EXPECT_LE(std::fabs(p.value(n) - last), per_step + 1e-9) << n;
        EXPECT_GT(p.value(n), last) << n;
        last = p.value(n);
    }
    EXPECT_EQ(last, 8.2);
}

const Client kRaw{FrontEnd::Raw, "10.0.0.9", 0};
const Client kHolder{FrontEnd::Vxi11, "10.0.0.7", 7};

class RampsTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::open_adapter(std::string("sim:slot=5"));
        // Analog 1 on at 0 V with room up to +10 V.
        set(analog, {{&q("on"), 1}, {&q("volt"), 0}});
    }

    static const common::Quantity &q(const char *name, common::Kind kind = common::Kind::Analog) {
        return *common::find_quantity(kind, name);
    }
    void set(Instrument &in, std::vector<common::Setting> settings, unsigned channel = 1,
             common::Kind kind = common::Kind::Analog, const Client &client = kRaw) {
        in.ramps().apply(client, 5, kind, {{channel, std::move(settings)}});
    }
    void set(common::Kind kind, std::vector<common::Setting> settings) {
        common::apply(5, kind, {1}, settings);
    }
    double volt(unsigned channel = 1) { return common::read_quantity(5, q("volt"), channel); }

    // The values analog 1 takes while the loop runs until no ramp is left (or limit passes), each once.
    std::vector<double> run(Instrument &in, std::chrono::milliseconds limit = 5000ms) {
        std::vector<double> seen{volt()};
        auto end = std::chrono::steady_clock::now() + limit;
        while (in.ramps().running() > 0 && std::chrono::steady_clock::now() < end) {
            io.run_one_for(100ms);
            if (double v = volt(); v != seen.back()) seen.push_back(v);
        }
        return seen;
    }

    static constexpr common::Kind analog = common::Kind::Analog;
    boost::asio::io_context io;
};

TEST_F(RampsTest, RatesStartInfiniteAndOnlySensibleOnesAreTaken) {
    Instrument in(io, 5, false);
    EXPECT_TRUE(std::isinf(in.ramps().rate(5, q("volt"), 1)));
    for (double bad : {0.0, -1.0, std::nan(""), -std::numeric_limits<double>::infinity()})
        EXPECT_THROW(in.ramps().set_rate(kRaw, 5, q("volt"), {1}, bad), common::Error) << bad;
    EXPECT_THROW(in.ramps().set_rate(kRaw, 5, q("on"), {1}, 1), common::Error);
    EXPECT_THROW(in.ramps().set_rate(kRaw, 5, q("volt"), {99}, 1), common::Error);  // beyond the count
    in.ramps().set_rate(kRaw, 5, q("volt"), {1, 2}, 2.5);
    EXPECT_EQ(in.ramps().rate(5, q("volt"), 2), 2.5);
    EXPECT_TRUE(std::isinf(in.ramps().rate(5, q("volt"), 3)));
    in.ramps().reset(5);
    EXPECT_TRUE(std::isinf(in.ramps().rate(5, q("volt"), 1)));
    Instrument read_only(io, 5, true);
    EXPECT_THROW(read_only.ramps().set_rate(kRaw, 5, q("volt"), {1}, 1), Refused);
}

TEST_F(RampsTest, ASettingRampsInStepsToItsTarget) {
    Instrument in(io, 5, false);
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 20);
    set(in, {{&q("volt"), 1}});
    EXPECT_EQ(volt(), 0.0);  // nothing moves before the loop runs the first step
    EXPECT_TRUE(in.ramps().running(5, q("volt"), 1));
    // 0.2 V a step on time; a step that waited writes where the line is then, so the values may lie between.
    std::vector<double> seen = run(in);
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_GE(seen.size(), 3u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    uint64_t writes = in.board().counters().at("ramp_step").exchanges;
    EXPECT_GE(writes, 2u);
    EXPECT_LE(writes, 5u);  // at most one per step of the plan, however late the loop ran
}

TEST_F(RampsTest, WithoutARateOrWithTheOutputOffTheSettingIsWrittenAtOnce) {
    Instrument in(io, 5, false);
    set(in, {{&q("volt"), 1}});
    EXPECT_EQ(volt(), 1.0);
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 1);
    set(in, {{&q("on"), 0}, {&q("volt"), 3}});
    EXPECT_EQ(volt(), 3.0);
    EXPECT_EQ(in.ramps().running(), 0u);
}

TEST_F(RampsTest, ATargetBeyondTheLimitsIsRefusedBeforeAnythingMoves) {
    Instrument in(io, 5, false);
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 10);
    set(analog, {{&q("max"), 5}});
    EXPECT_THROW(set(in, {{&q("volt"), 6}}), common::Error);
    EXPECT_THROW(set(in, {{&q("volt"), 1}, {&q("min"), 2}}, 1), common::Error);  // 1 V below the new minimum
    EXPECT_EQ(in.ramps().running(), 0u);
    EXPECT_EQ(volt(), 0.0);
}

TEST_F(RampsTest, ASetpointOutsideTheLimitsTheCommandSetsMovesAtOnce) {
    Instrument in(io, 5, false);
    set(analog, {{&q("volt"), 8}});
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 10);
    set(in, {{&q("max"), 5}, {&q("volt"), 4}});  // a ramp from 8 V would pass the new maximum
    EXPECT_EQ(in.ramps().running(), 0u);
    EXPECT_EQ(volt(), 4.0);
    set(in, {{&q("volt"), 3}});  // within them: a ramp
    EXPECT_TRUE(in.ramps().running(5, q("volt"), 1));
    EXPECT_EQ(run(in).back(), 3.0);
}

TEST_F(RampsTest, ANewSettingReplacesARunningRampFromWhereItIs) {
    Instrument in(io, 5, false);
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 10);
    set(in, {{&q("volt"), 2}});
    while (volt() < 0.3) io.run_one_for(100ms);
    double there = volt();
    set(in, {{&q("volt"), 0}});
    std::vector<double> back = run(in);
    EXPECT_EQ(back.front(), there);
    EXPECT_EQ(back.back(), 0.0);
    for (size_t i = 1; i < back.size(); ++i) EXPECT_LT(back[i], back[i - 1]);
}

TEST_F(RampsTest, SwitchingOffAndResetStopARampWhereItIs) {
    Instrument in(io, 5, false);
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 10);
    set(in, {{&q("volt"), 5}});
    while (volt() < 0.3) io.run_one_for(100ms);
    set(in, {{&q("on"), 0}});
    EXPECT_EQ(in.ramps().running(), 0u);
    double there = volt();
    io.run_for(50ms);
    EXPECT_EQ(volt(), there);
    EXPECT_LT(there, 5.0);

    set(in, {{&q("on"), 1}});
    set(in, {{&q("volt"), 0}});
    io.run_one_for(100ms);
    in.off(kRaw, 5);
    EXPECT_EQ(in.ramps().running(), 0u);
    EXPECT_EQ(common::read_quantity(5, q("on"), 1), 0.0);
}

TEST_F(RampsTest, ALockTakenByAnotherStopsTheRamp) {
    Instrument in(io, 5, false);
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 10);
    set(in, {{&q("volt"), 5}});
    while (volt() < 0.2) io.run_one_for(100ms);
    ASSERT_TRUE(in.lock(kHolder));
    std::vector<double> after = run(in);
    EXPECT_EQ(in.ramps().running(), 0u);
    EXPECT_LE(after.back(), 0.3);  // at most the step that was on its way
}

TEST_F(RampsTest, ATripStopsEveryRamp) {
    Instrument in(io, 5, false);
    in.protection_of_server().add_slot(5);
    in.ramps().set_rate(kRaw, 5, q("volt"), {1}, 2);
    set(in, {{&q("volt"), 10}});
    in.protection_of_server().set_watchdog_delay(1);
    in.protection_of_server().set_watchdog(true);
    io.run_for(1200ms);
    ASSERT_TRUE(in.protection().tripped());
    EXPECT_EQ(in.ramps().running(), 0u);
    EXPECT_EQ(common::read_quantity(5, q("on"), 1), 0.0);
    double there = volt();
    io.run_for(50ms);
    EXPECT_EQ(volt(), there);
    EXPECT_LT(there, 10.0);
}

TEST_F(RampsTest, PowerCurrentRampsInAmperes) {
    Instrument in(io, 5, false);
    const common::Quantity &curr = q("curr", common::Kind::Power);
    set(common::Kind::Power, {{&q("on", common::Kind::Power), 1}, {&curr, 0}});
    in.ramps().set_rate(kRaw, 5, curr, {1}, 0.5);
    set(in, {{&curr, 0.02}}, 1, common::Kind::Power);
    EXPECT_TRUE(in.ramps().running(5, curr, 1));
    auto end = std::chrono::steady_clock::now() + 2s;
    while (in.ramps().running() > 0 && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
    EXPECT_EQ(common::read_quantity(5, curr, 1), 0.02);
}

}  // namespace
