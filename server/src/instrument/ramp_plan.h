// One ramp without a clock: the line a setpoint follows from `from` to `to` at a slew rate, and the times of its
// steps. Steps are at least the board's step apart (a smaller one would write the same value twice) and at least
// the interval a write may cost apart, so a ramp never takes the bus from the other clients.
#pragma once

#include <chrono>
#include <cstddef>

namespace tavlo::server {

struct RampPlan {
    double from = 0, to = 0;
    double rate = 0;  // units per second, positive and finite
    std::chrono::nanoseconds interval{};

    // from..to at rate, steps at least board_step and min_interval apart.
    static RampPlan make(double from, double to, double rate, double board_step, std::chrono::nanoseconds min_interval);

    // Steps on time, one per interval; the last (at or after duration()) writes to exactly. 0 when from is to.
    size_t steps() const;
    // Seconds from `from` to `to` at rate.
    double duration() const;
    // Where the line is `seconds` after the start: never further from `from` than rate allows, `to` from
    // duration() on. A step writes the value of the moment it is written, so a late step never leaves the line.
    double value_at(double seconds) const;
    // The value of step n (1..steps()) on time: value_at(n intervals).
    double value(size_t n) const;
};

}  // namespace tavlo::server
