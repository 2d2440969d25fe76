// The monitor's drift of the board's clock, from readings of a made-up board and clock: the counter truncates
// to 1/1024 s and counts somewhere within each exchange, as a real board does; the figure shows only once its
// uncertainty has settled, and the true drift always lies within it.
#include "instrument/monitor.h"

#include "tavlo_common/board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

using tavlo::server::BoardAccess;
using tavlo::server::Monitor;
using tavlo::server::Sample;
namespace common = tavlo::common;

namespace {

// A board whose clock runs drift_ppm fast, read once a second by a computer whose exchanges take window_s (the
// first one first_window_s, every slow_every-th one 5 ms: the computer was busy); the board latches its count
// at latch (0: the exchange's start, 1: its end).
struct FakeBoard {
    double drift_ppm = 0;
    double window_s = 100e-6;
    double latch = 0.5;
    double first_window_s = 100e-6;
    int slow_every = 0;
    double uptime0 = 3725.3;  // the board's uptime at the first reading
    double host = 5000;       // this computer's steady clock, seconds
    int reads = 0;

    common::BoardSample read() {
        double window = reads == 0 ? first_window_s : slow_every && reads % slow_every == 0 ? 5e-3 : window_s;
        double counted = host + latch * window;
        double elapsed = reads == 0 ? 0 : counted - start_;
        if (reads == 0) start_ = counted;
        double uptime = uptime0 + elapsed * (1 + drift_ppm * 1e-6);
        common::BoardSample s;
        s.uptime_s = std::floor(uptime * 1024) / 1024;
        s.counted_at = at(host + window / 2);
        s.window = std::chrono::duration_cast<Monitor::Clock::duration>(std::chrono::duration<double>(window));
        // The next reading a second later, give or take the timer's lateness, so the counter's phase wanders.
        host += 1 + 1e-4 * ((reads * 7) % 10);
        ++reads;
        return s;
    }

    static Monitor::Clock::time_point at(double seconds) {
        return Monitor::Clock::time_point(
            std::chrono::duration_cast<Monitor::Clock::duration>(std::chrono::duration<double>(seconds)));
    }

    double start_ = 0;  // when the board counted the first reading
};

class MonitorDrift : public ::testing::Test {
protected:
    void SetUp() override { common::open_adapter(std::string("sim:slot=5")); }

    // Takes a reading through the monitor, as its timer would.
    const Sample &sample(Monitor &monitor) {
        const auto &state = monitor.refresh(Monitor::Clock::duration::zero());
        EXPECT_TRUE(state.up) << (state.error ? state.error->what() : "");
        return *state.sample;
    }

    boost::asio::io_context io;
    BoardAccess board{5};
};

struct Case {
    const char *name;
    FakeBoard board;
    int settled_within_s;  // the figure shows after this many readings at the latest
};

TEST_F(MonitorDrift, SettlesWithTheTrueDriftWithinItsUncertainty) {
    const Case cases[] = {
        {"no drift", {}, 60},
        {"no drift, counted at the exchanges' start", {.window_s = 150e-6, .latch = 0}, 60},
        {"no drift, counted at the exchanges' end", {.window_s = 150e-6, .latch = 1}, 60},
        {"no drift, a slow first read", {.first_window_s = 30e-3}, 60},
        {"no drift, a slow first read counted at its start", {.latch = 0, .first_window_s = 30e-3}, 60},
        {"no drift, every 7th read slow", {.latch = 0, .slow_every = 7}, 60},
        {"100 ppm fast", {.drift_ppm = 100}, 60},
        {"100 ppm slow", {.drift_ppm = -100, .latch = 0.9}, 60},
        {"5000 ppm fast: clear at once", {.drift_ppm = 5000}, 3},
        {"a slow bus: 2 ms exchanges", {.drift_ppm = 30, .window_s = 2e-3, .first_window_s = 2e-3}, 200},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard &fake = c.board;
        Monitor monitor(io, board, 5, [&](uint8_t) { return fake.read(); });
        EXPECT_FALSE(sample(monitor).drift_uncertainty_ppm.has_value());  // one reading: no drift yet
        std::optional<int> settled;
        double last_uncertainty = 1e300;
        for (int i = 1; i <= 240; ++i) {
            const Sample &s = sample(monitor);
            ASSERT_TRUE(s.drift_uncertainty_ppm.has_value()) << "reading " << i;
            double u = *s.drift_uncertainty_ppm;
            EXPECT_LE(u, last_uncertainty) << "reading " << i;  // a figure never gets less certain
            last_uncertainty = u;
            if (!s.drift_ppm) {
                EXPECT_FALSE(settled) << "reading " << i << ": settled at " << *settled << ", then not";
                continue;
            }
            if (!settled) settled = i;
            EXPECT_LE(std::abs(*s.drift_ppm - c.board.drift_ppm), u)
                << "reading " << i << ": " << *s.drift_ppm << " ± " << u << " ppm";
        }
        ASSERT_TRUE(settled.has_value());
        EXPECT_LE(*settled, c.settled_within_s);
        // Over the first seconds the counter's step outweighs any clock: a board without drift shows no figure.
        if (c.board.drift_ppm == 0) {
            EXPECT_GT(*settled, 40);
        }
    }
}

// The drift is measured since the board's last start: a restarted board (its uptime went back) starts anew.
TEST_F(MonitorDrift, ARestartedBoardStartsTheMeasurementAnew) {
    FakeBoard fake{.drift_ppm = 5000};
    Monitor monitor(io, board, 5, [&](uint8_t) { return fake.read(); });
    for (int i = 0; i < 5; ++i) sample(monitor);
    ASSERT_TRUE(sample(monitor).drift_ppm.has_value());
    fake.uptime0 = 1;  // the board restarted: its count falls back by more than an hour
    fake.reads = 0;
    const Sample &restart = sample(monitor);
    EXPECT_FALSE(restart.drift_ppm.has_value());
    EXPECT_FALSE(restart.drift_uncertainty_ppm.has_value());
    for (int i = 0; i < 4; ++i) sample(monitor);
    ASSERT_TRUE(sample(monitor).drift_ppm.has_value());
    EXPECT_NEAR(*monitor.state().sample->drift_ppm, 5000, *monitor.state().sample->drift_uncertainty_ppm);
}

}  // namespace
