#include "instrument/ramp_plan.h"

#include <algorithm>
#include <cmath>

namespace tavlo::server {

RampPlan RampPlan::make(double from, double to, double rate, double board_step, std::chrono::nanoseconds min_interval) {
    // A slow rate stretches the interval so that each step moves the output by at least one board step.
    auto per_board_step = std::chrono::round<std::chrono::nanoseconds>(
        std::chrono::duration<double>(board_step / rate));
    return {from, to, rate, std::max(min_interval, per_board_step)};
}

namespace {
double step_size(const RampPlan &p) { return p.rate * std::chrono::duration<double>(p.interval).count(); }
}  // namespace

size_t RampPlan::steps() const {
    double distance = std::fabs(to - from);
    if (distance == 0) return 0;
    // A hair below a whole number of steps is that number: 1 V in steps of 0.1 V is 10 steps, not 11.
    return size_t(std::max(1.0, std::ceil(distance / step_size(*this) - 1e-9)));
}

double RampPlan::duration() const { return std::fabs(to - from) / rate; }

double RampPlan::value_at(double seconds) const {
    double moved = rate * std::max(0.0, seconds);
    if (!(moved < std::fabs(to - from))) return to;
    return to > from ? from + moved : from - moved;
}

double RampPlan::value(size_t n) const {
    if (n >= steps()) return to;
    return value_at(std::chrono::duration<double>(interval).count() * double(n));
}

}  // namespace tavlo::server
