// The uptime formatter against its table: rounding to hundredths with halves
// up, carries into minutes and hours, and the three layouts.
#include "print_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct TimeCase {
    double seconds;
    const char *text;
};

class FormatTimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(FormatTimeTest, MatchesTable) {
    EXPECT_EQ(FormatTime(GetParam().seconds), GetParam().text) << "seconds " << GetParam().seconds;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layouts, FormatTimeTest,
    testing::Values(
        TimeCase{0.0, "0.00s"},
        TimeCase{0.004, "0.00s"},              // rounds down
        TimeCase{0.125, "0.13s"},              // exact half rounds up
        TimeCase{5.5, "5.50s"},
        TimeCase{59.99, "59.99s"},
        TimeCase{59.996, "1:00.00"},           // carries into the minutes
        TimeCase{60.0, "1:00.00"},
        TimeCase{61.05, "1:01.05"},
        TimeCase{3599.99, "59:59.99"},
        TimeCase{3599.996, "1:00:00.00"},      // carries into the hours
        TimeCase{25 * 3600 + 60 + 1.5, "25:01:01.50"},  // hours not folded into days
        TimeCase{16.5, "16.50s"},
        TimeCase{4294967295.0, "1193046:28:15.00"},
        // The board's fraction field can carry the uptime past 2^32 s.
        TimeCase{4294967295.0 + 65535.0 / 1024.0, "1193046:29:19.00"},
        // No negative or undefined time is shown.
        TimeCase{-5.0, "0.00s"},
        TimeCase{std::numeric_limits<double>::quiet_NaN(), "0.00s"}));
// clang-format on

}  // namespace
