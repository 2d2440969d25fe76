// Thinning of the board's history by age.
#include "instrument/history.h"

#include <cmath>
#include <unordered_set>

namespace tavlo::server {
namespace {

// The weighted mean of two readings where both have one, else whichever has one.
std::optional<double> mean(const std::optional<double> &a, uint32_t na, const std::optional<double> &b, uint32_t nb) {
    // Both missing gives nullopt. Example: a=5.0 over na=3 and b=5.3 over nb=1 give (15+5.3)/4 =
    // 5.075.
    if (!a) return b;
    if (!b) return a;
    return (*a * na + *b * nb) / double(na + nb);
}

}  // namespace

std::string History::policy_text() {
    return "every sample for the last 10 min, a point per 10 s to 2 h, a point per 1 min to 24 h";
}

void History::add(const Sample &sample, Outputs outputs) {
    // Each new sample enters the finest tier as a point of one sample; aging runs at that sample's
    // time.
    tiers_[0].push_back({sample, std::move(outputs), 1});
    age(sample.t);
}

void History::merge(size_t tier, const HistoryPoint &p) {
    // The span index groups points by their time: with span_s 10, t=125.3 falls in span 12 and
    // t=130.0 in span 13, which closes the point built from span 12 and pushes it onto the tier.
    auto span = (long long)std::floor(p.sample.t / kTiers[tier].span_s);
    std::optional<HistoryPoint> &b = building_[tier];
    if (b && building_span_[tier] != span) {
        tiers_[tier].push_back(std::move(*b));
        b.reset();
    }
    if (!b) {
        b = p;
        building_span_[tier] = span;
        return;
    }
    const common::Housekeeping &x = b->sample.housekeeping, &y = p.sample.housekeeping;
    // The merged point keeps the newest sample's time and uptime; housekeeping and drift are means
    // weighted by each side's sample count, and the outputs are replaced only when the newer point
    // has some.
    Sample m = p.sample;  // time and uptime of the last
    m.housekeeping.supply_5v = mean(x.supply_5v, b->samples, y.supply_5v, p.samples);
    m.housekeeping.supply_3v = mean(x.supply_3v, b->samples, y.supply_3v, p.samples);
    m.housekeeping.temperature_c = mean(x.temperature_c, b->samples, y.temperature_c, p.samples);
    m.drift_ppm = mean(b->sample.drift_ppm, b->samples, p.sample.drift_ppm, p.samples);
    m.drift_uncertainty_ppm =
        mean(b->sample.drift_uncertainty_ppm, b->samples, p.sample.drift_uncertainty_ppm, p.samples);
    b->sample = m;
    if (p.outputs) b->outputs = p.outputs;
    b->samples += p.samples;
}

void History::age(double now) {
    for (size_t i = 0; i < tiers_.size(); ++i) {
        auto &tier = tiers_[i];
        // A point leaves its tier when it is older than the tier keeps or the tier holds more than
        // its maximum; it is merged into the next tier before pop_front, since merge reads it by
        // reference. The last tier simply drops it.
        while (!tier.empty() && (tier.front().sample.t < now - kTiers[i].keep_s || tier.size() > kMaxPoints[i])) {
            if (i + 1 < tiers_.size()) merge(i + 1, tier.front());
            tier.pop_front();
        }
        // A point being built that is already older than its tier keeps moves on too.
        if (i > 0 && building_[i] && building_[i]->sample.t < now - kTiers[i].keep_s) {
            tier.push_back(std::move(*building_[i]));
            building_[i].reset();
            --i;  // age this tier again
        }
    }
}

std::vector<HistoryPoint> History::range(double from, double to) const {
    std::vector<HistoryPoint> out;
    auto take = [&](const HistoryPoint &p) {
        if (p.sample.t >= from && p.sample.t <= to) out.push_back(p);
    };
    // The tiers are walked coarsest first, each tier's finished points before the one it is
    // building; both bounds are inclusive.
    for (size_t i = tiers_.size(); i-- > 0;) {
        for (const HistoryPoint &p : tiers_[i]) take(p);
        if (building_[i]) take(*building_[i]);
    }
    return out;
}

size_t History::size() const {
    size_t n = 0;
    // A point being built counts as one.
    for (size_t i = 0; i < tiers_.size(); ++i) n += tiers_[i].size() + (building_[i] ? 1 : 0);
    return n;
}

size_t History::memory_bytes() const {
    // An estimate: an outputs list shared by several points is counted once, through seen, and the
    // control block is taken as two pointers.
    size_t bytes = sizeof(*this) + size() * sizeof(HistoryPoint);
    std::unordered_set<const void *> seen;
    auto count = [&](const HistoryPoint &p) {
        if (!p.outputs || !seen.insert(p.outputs.get()).second) return;
        // The list, its control block, and each reading's values.
        bytes += sizeof(*p.outputs) + 2 * sizeof(void *) + p.outputs->capacity() * sizeof(common::ChannelReading);
        for (const common::ChannelReading &c : *p.outputs) bytes += c.values.capacity() * sizeof(double);
    };
    for (size_t i = 0; i < tiers_.size(); ++i) {
        for (const HistoryPoint &p : tiers_[i]) count(p);
        if (building_[i]) count(*building_[i]);
    }
    return bytes;
}

}  // namespace tavlo::server
