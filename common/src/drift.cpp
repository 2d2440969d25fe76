// The drift meter: each reading against the baseline, the best bound kept.
#include "tavlo_common/drift.h"

namespace tavlo::common {

Drift DriftMeter::between(const Reading &from, const Reading &to) {
    double host = to.host - from.host;
    Drift d;
    d.ppm = ((to.board - from.board) - host) / host * 1e6;
    // Both counts are truncated (together off by less than one step); each was counted within its exchange, at
    // most half its length from the middle, where the computer puts it.
    d.uncertainty_ppm = (kUptimeResolution + (from.window + to.window) / 2) / host * 1e6;
    return d;
}

std::optional<Drift> DriftMeter::add(double board_seconds, double host_seconds, double window_seconds) {
    Reading now{board_seconds, host_seconds, window_seconds};
    if (!first_) {
        first_ = narrowest_ = now;
        return std::nullopt;
    }
    for (const std::optional<Reading> &base : {first_, narrowest_}) {
        if (!(now.host > base->host)) continue;
        Drift d = between(*base, now);
        // A reading in a slow exchange bounds the drift worse than the one before: the better figure stays.
        if (!best_ || d.uncertainty_ppm < best_->uncertainty_ppm) best_ = d;
    }
    if (now.host - first_->host < kBaselineSeconds && now.window < narrowest_->window) narrowest_ = now;
    return best_;
}

std::optional<double> DriftMeter::add(double board_seconds, double host_seconds) {
    std::optional<Drift> d = add(board_seconds, host_seconds, 0);
    if (!d || host_seconds - first_->host < kSettleSeconds) return std::nullopt;
    return d->ppm;
}

}  // namespace tavlo::common
