// The board's last 24 hours as the server keeps them: health samples and the outputs' settings, thinned with
// age so the memory stays bounded whatever runs: every sample (one a second) for the last 10 minutes, then a
// point per 10 s up to 2 hours back, then a point per minute up to 24 hours back. A thinned point stands for
// the samples of its span: the supplies, temperature and drift averaged over them, the time, uptime and
// outputs those of its last sample (what the outputs were at its end).
#pragma once

#include "tavlo_common/board.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::server {

// One health reading: t is this computer's time (Unix seconds). The drift of the board's clock once it has
// settled (common::Drift::settled: until then its figure says more about the counter's steps than about the
// clock), and how far it can be off from the second reading on.
struct Sample {
    double t = 0;
    double uptime_s = 0;
    std::optional<double> drift_ppm;
    std::optional<double> drift_uncertainty_ppm;
    common::Housekeeping housekeeping;
};

using Outputs = std::shared_ptr<const std::vector<common::ChannelReading>>;

struct HistoryPoint {
    Sample sample;
    Outputs outputs;       // null: not read at that time (the board did not answer)
    uint32_t samples = 1;  // how many samples it stands for
};

class History {
public:
    struct Tier {
        double span_s;  // one point per span (0: every sample)
        double keep_s;  // kept while younger than this
    };
    static constexpr std::array<Tier, 3> kTiers{{{0, 600}, {10, 7200}, {60, 86400}}};
    // However samples come (faster than one a second, a clock set back), no tier holds more than this many.
    static constexpr std::array<size_t, 3> kMaxPoints{{1200, 1440, 2880}};
    // "every sample for the last 10 min, a point per 10 s to 2 h, a point per 1 min to 24 h"
    static std::string policy_text();

    // The sample taken last, with the outputs at that time; older samples thin as they age.
    void add(const Sample &sample, Outputs outputs);
    // The points whose time lies in from..to (Unix seconds), oldest first.
    std::vector<HistoryPoint> range(double from, double to) const;
    // The samples of the last 10 minutes, each as taken.
    const std::deque<HistoryPoint> &recent() const { return tiers_[0]; }
    size_t size() const;
    // What it holds in memory: its points and each distinct outputs list once (lists that did not change are
    // shared between points).
    size_t memory_bytes() const;

private:
    void age(double now);
    void merge(size_t tier, const HistoryPoint &p);

    std::array<std::deque<HistoryPoint>, 3> tiers_;
    // The point being built for tiers 1 and 2, with the span it belongs to.
    std::array<std::optional<HistoryPoint>, 3> building_;
    std::array<long long, 3> building_span_{};
};

}  // namespace tavlo::server
