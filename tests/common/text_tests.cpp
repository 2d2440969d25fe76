// Tests of the shared text helpers and of rounding to the board's step from the decimal text.
#include "tavlo_common/json.h"
#include "tavlo_common/parse.h"
#include "tavlo_common/quantities.h"
#include "tavlo_common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tc = tavlo::common;
using tc::Unit;

namespace {

TEST(Text, EqualsNoCase) {
    EXPECT_TRUE(tc::equals_nocase("On", "oN"));
    EXPECT_TRUE(tc::equals_nocase("", ""));
    EXPECT_FALSE(tc::equals_nocase("on", "onn"));
    // '[' and '{' differ only in the bit (0x20) that separates 'A' from 'a'; folding that bit for
    // any byte would match them.
    EXPECT_FALSE(tc::equals_nocase("[", "{"));  // only letters fold
}

TEST(Text, FixedAndNumber) {
    EXPECT_EQ(tc::fixed(1.5, 2), "1.50");
    // The sign stays on a value that rounds to zero, and 1e300 at 0 places prints all 301 digits;
    // number() writes the shortest form and spells out NaN and the infinities.
    EXPECT_EQ(tc::fixed(-0.0004, 3), "-0.000");
    EXPECT_EQ(tc::fixed(1e300, 0).size(), 301u);
    EXPECT_EQ(tc::number(2.5), "2.5");
    EXPECT_EQ(tc::number(600), "600");
    EXPECT_EQ(tc::number(0.1), "0.1");
    EXPECT_EQ(tc::number(std::nan("")), "NaN");
    EXPECT_EQ(tc::number(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(tc::number(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Text, PrintableKeepsUtf8AndShowsTheRest) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"TAVLO board, 8 analog", "TAVLO board, 8 analog"},
        {"25 \xC2\xB0"
         "C \xE2\x82\xAC \xF0\x9F\x94\x8C",
         "25 \xC2\xB0"
         "C \xE2\x82\xAC \xF0\x9F\x94\x8C"},
        {"\x1B[2J\x1B]0;pwned\x07", "\\x1B[2J\\x1B]0;pwned\\x07"},
        {"a\nb\tc\rd\x7F", "a\\x0Ab\\x09c\\x0Dd\\x7F"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"bad \xFF byte", "bad \\xFF byte"},
        {"\xC3", "\\xC3"},                       // cut short
        {"\xC0\xAF", "\\xC0\\xAF"},               // overlong '/'
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},       // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"\xC2\x9B" "31m", "\\u009B31m"},           // C1 control sequence introducer
    };
    for (const Case &c : cases) EXPECT_EQ(tc::printable(c.in), c.out) << c.in;
}

TEST(Text, JsonTextReplacesBytesThatAreNotUtf8) {
    nlohmann::ordered_json doc{{"product_id", "x\xFFy"}};
    // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(tc::json_text(doc), "{\"product_id\":\"x\xEF\xBF\xBDy\"}");
}

TEST(ErrorDocument, CarriesEveryFailedCall) {
    tc::Error e({{"TAVLO_SetPowerState", 3, "no ack", "fault a"}, {"TAVLO_SetDigitalState", 7, "bus", "fault b"}},
                "2 calls failed turning off");
    // The first failed call also fills the top-level error fields; all the calls are listed under
    // "calls".
    EXPECT_EQ(tc::json_text(tc::error_document(e)),
              R"({"error":{"function":"TAVLO_SetPowerState","status":3,"message":"no ack","io_message":"fault a",)"
              R"("calls":[{"function":"TAVLO_SetPowerState","status":3,"message":"no ack","io_message":"fault a"},)"
              R"({"function":"TAVLO_SetDigitalState","status":7,"message":"bus","io_message":"fault b"}]}})");
}

// Halves go away from zero in the text typed, whatever its binary neighbour is.
TEST(Steps, HalvesAwayFromZeroInTheDecimalText) {
    struct Case {
        double value;
        Unit unit;
        long long steps;
    } cases[] = {
        {1.005, Unit::Volt, 101},    {-1.005, Unit::Volt, -101},  {1.0049, Unit::Volt, 100},
        {2.675, Unit::Volt, 268},    {0.015, Unit::Volt, 2},      {-0.005, Unit::Volt, -1},
        {0.0049999, Unit::Volt, 0},  {12.345, Unit::Volt, 1235},  {0.0005, Unit::Ampere, 1},
        {0.2504, Unit::Ampere, 250}, {1.0005, Unit::Ampere, 1001}, {3, Unit::Ampere, 3000},
        {0, Unit::Volt, 0},          {1e-300, Unit::Volt, 0},     {30, Unit::Volt, 3000},
        {1, Unit::State, 1},         {1e300, Unit::Volt, 1000000000000000LL},
        {-1e300, Unit::Volt, -1000000000000000LL},
    };
    // Volts count in 0.01 V steps and amperes in 0.001 A steps: 2.675 V gives 268, and 0.0005 A
    // gives 1. ±1e300 V gives ±1e15 steps.
    for (const Case &c : cases) EXPECT_EQ(tc::to_steps(c.value, c.unit), c.steps) << c.value;
    EXPECT_DOUBLE_EQ(tc::round_to_step(1.005, Unit::Volt), 1.01);
}

TEST(Steps, MilliUnitsRoundAsTyped) {
    auto s = tc::parse_settings(tc::Kind::Analog, {"volt=1005mV"});
    // 1005mV is 1.005 V, which rounds half away from zero to 101 steps; 250.5mA likewise gives
    // 251.
    EXPECT_EQ(tc::to_steps(s[0].value, Unit::Volt), 101);
    s = tc::parse_settings(tc::Kind::Power, {"curr=250.5mA"});
    EXPECT_EQ(tc::to_steps(s[0].value, Unit::Ampere), 251);
}

}  // namespace
