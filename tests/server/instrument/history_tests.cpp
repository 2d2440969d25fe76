// The server's 24 hours of history: thinned with age into its tiers, averages and last values, a bounded memory.
#include "instrument/history.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using tavlo::common::ChannelReading;
using tavlo::common::Kind;
using tavlo::server::History;
using tavlo::server::HistoryPoint;
using tavlo::server::Outputs;
using tavlo::server::Sample;

constexpr double kT0 = 1'764'999'960;  // a whole minute

Sample at(double t, double temp) {
    Sample s;
    s.t = t;
    s.uptime_s = t - kT0;
    s.housekeeping.temperature_c = temp;
    s.housekeeping.supply_5v = 5.0;
    return s;
}

Outputs outputs(double volt) {
    return std::make_shared<const std::vector<ChannelReading>>(
        std::vector<ChannelReading>{{Kind::Analog, 1, {volt, -10, 10, 1}}});
}

TEST(History, KeepsEverySampleForTenMinutesThenThinsBySpan) {
    History h;
    Outputs out = outputs(1.0);
    const int kSeconds = 3 * 3600;  // three hours, a sample a second
    for (int i = 0; i < kSeconds; ++i) h.add(at(kT0 + i, 20 + (i % 10)), out);
    double now = kT0 + kSeconds - 1;
    auto all = h.range(0, now);
    ASSERT_FALSE(all.empty());
    for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].sample.t, all[i].sample.t) << i;
    // The last 10 minutes: every sample.
    EXPECT_EQ(h.range(now - 599, now).size(), 600u);
    EXPECT_EQ(h.recent().size(), 601u);
    // From 10 min to 2 h back: a point per 10 s, standing for its 10 samples; temperatures 20..29 average 24.5.
    auto mid = h.range(now - 7000, now - 1000);
    EXPECT_NEAR(double(mid.size()), 600, 1);
    for (const HistoryPoint &p : mid) {
        EXPECT_EQ(p.samples, 10u);
        EXPECT_DOUBLE_EQ(*p.sample.housekeeping.temperature_c, 24.5);
        EXPECT_DOUBLE_EQ(p.sample.uptime_s, p.sample.t - kT0);  // the last sample's time and uptime
    }
    // Beyond 2 h: a point per minute of 60 samples.
    auto old = h.range(0, now - 7300);
    ASSERT_FALSE(old.empty());
    for (const HistoryPoint &p : old) EXPECT_EQ(p.samples, 60u);
    EXPECT_EQ(old.front().sample.t, kT0 + 59);
    // Every sample is counted once, all through the tiers.
    size_t counted = 0;
    for (const HistoryPoint &p : all) counted += p.samples;
    EXPECT_EQ(counted, size_t(kSeconds));
}

TEST(History, AThinnedPointShowsTheOutputsAtItsEnd) {
    History h;
    for (int i = 0; i < 1200; ++i) h.add(at(kT0 + i, 25), outputs(i < 15 ? 1.0 : 2.0));
    auto first = h.range(kT0, kT0 + 9);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ((*first[0].outputs)[0].values[0], 1.0);  // seconds 0..9: still 1 V at its end
    auto second = h.range(kT0 + 10, kT0 + 19);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ((*second[0].outputs)[0].values[0], 2.0);  // changed at second 15
    // A sample without outputs (the board did not answer) keeps the last known ones of its span.
    History g;
    g.add(at(kT0, 25), outputs(3.0));
    for (int i = 1; i < 700; ++i) g.add(at(kT0 + i, 25), nullptr);
    EXPECT_EQ((*g.range(kT0, kT0 + 9)[0].outputs)[0].values[0], 3.0);
    EXPECT_EQ(g.range(kT0 + 10, kT0 + 19)[0].outputs, nullptr);
}

TEST(History, TwentyFourHoursOfChangingOutputsStayWithinItsBound) {
    History h;
    const int kSeconds = 26 * 3600;
    // The worst case: the outputs differ every second (a ramp), so no list is shared.
    std::vector<ChannelReading> board;
    for (unsigned ch = 1; ch <= 8; ++ch) board.push_back({Kind::Analog, ch, {0, -10, 10, 1}});
    for (unsigned ch = 1; ch <= 4; ++ch) board.push_back({Kind::Power, ch, {0, 0, 0, 30, 3, 1}});
    for (unsigned ch = 1; ch <= 8; ++ch) board.push_back({Kind::Digital, ch, {1}});
    for (int i = 0; i < kSeconds; ++i) {
        board[0].values[0] = i * 0.01;
        h.add(at(kT0 + i, 25), std::make_shared<const std::vector<ChannelReading>>(board));
    }
    double now = kT0 + kSeconds - 1;
    EXPECT_LE(h.size(), 601u + 661u + 1321u + 2u);
    EXPECT_GE(h.range(0, now).front().sample.t, now - 86400 - 60);  // nothing older than a day (and its minute)
    EXPECT_LT(h.range(0, now).front().sample.t, now - 86400 + 120);
    size_t bytes = h.memory_bytes();
    EXPECT_LT(bytes, 8u << 20) << bytes;
    // The same day with outputs that never change: one shared list.
    History quiet;
    Outputs same = std::make_shared<const std::vector<ChannelReading>>(board);
    for (int i = 0; i < kSeconds; ++i) quiet.add(at(kT0 + i, 25), same);
    EXPECT_LT(quiet.memory_bytes(), bytes / 5);
    std::printf("history of 24 h: %zu points, %zu bytes with outputs changing every second, %zu bytes unchanged\n",
                h.size(), bytes, quiet.memory_bytes());
}

TEST(History, SamplesFasterThanOneASecondStillBounded) {
    History h;
    for (int i = 0; i < 100'000; ++i) h.add(at(kT0 + i * 0.001, 25), nullptr);  // a clock that barely moves
    EXPECT_LE(h.size(), History::kMaxPoints[0] + History::kMaxPoints[1] + History::kMaxPoints[2] + 3);
}

}  // namespace
