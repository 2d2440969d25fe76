// The steps of one ramp, without a clock: where a setpoint is after each step of a ramp at a slew rate. Steps are
// at least the board's step apart (a smaller one would write the same value twice) and at least the interval a
// write may cost apart, so a ramp never takes the bus from the other clients.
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

    // Writes the ramp takes; the last writes to exactly. 0 when from is to.
    size_t steps() const;
    // The value step n (1..steps()) writes: never further from `from` than rate allows at n intervals.
    double value(size_t n) const;
};

}  // namespace tavlo::server
