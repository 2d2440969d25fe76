// The slot entry's number parser against its table: the suffix chooses the
// base, the digits must end exactly at the suffix, and a rejected text leaves
// the value alone.
#include "string2ulong.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct ParseCase {
    const char *text;
    int result;
    uint32_t value;  // expected value; for results other than 0 the preset
};

constexpr uint32_t kPreset = 0xDEADBEEF;

class String2ULongTest : public testing::TestWithParam<ParseCase> {};

TEST_P(String2ULongTest, MatchesTable) {
    const ParseCase &c = GetParam();
    uint32_t value = kPreset;
    EXPECT_EQ(String2ULong(c.text, value), c.result) << "text \"" << c.text << "\"";
    EXPECT_EQ(value, c.value) << "text \"" << c.text << "\"";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, String2ULongTest,
    testing::Values(
        // The worked results.
        ParseCase{"123", 0, 123}, ParseCase{"7Bh", 0, 123}, ParseCase{"7bh", 0, 123},
        ParseCase{"0x7Bh", 0, 123}, ParseCase{"1111011b", 0, 123},
        ParseCase{"1b", 0, 1},  // binary, not hexadecimal 1B
        ParseCase{"-1", 0, 4294967295u}, ParseCase{"+5", 0, 5},
        ParseCase{"7B", -2, kPreset}, ParseCase{"7BH", -2, kPreset},  // upper-case H is no suffix
        ParseCase{"12b", -2, kPreset}, ParseCase{"h", -2, kPreset}, ParseCase{"", -1, kPreset},
        // Slot entries around the 8-bit limit.
        ParseCase{"FFh", 0, 255}, ParseCase{"ffh", 0, 255}, ParseCase{"0XFFh", 0, 255},
        ParseCase{"11111111b", 0, 255}, ParseCase{"255", 0, 255}, ParseCase{"256", 0, 256},
        ParseCase{"100h", 0, 256}, ParseCase{"0", 0, 0}, ParseCase{"0b", 0, 0},
        // Beyond 32 bits: the largest value, whatever the sign.
        ParseCase{"4294967295", 0, 4294967295u}, ParseCase{"4294967296", 0, 4294967295u},
        ParseCase{"FFFFFFFFFh", 0, 4294967295u}, ParseCase{"-4294967296", 0, 4294967295u},
        ParseCase{"99999999999999999999", 0, 4294967295u}, ParseCase{"-4294967295", 0, 1},
        // Leading white space is skipped; nothing may follow the digits.
        ParseCase{" 5", 0, 5}, ParseCase{"5 ", -2, kPreset}, ParseCase{"1.5", -2, kPreset},
        // No digits at all.
        ParseCase{"-", -2, kPreset}, ParseCase{"+h", -2, kPreset}, ParseCase{"b", -2, kPreset},
        ParseCase{"xyz", -2, kPreset},
        // "0x" is a prefix only before a hexadecimal digit, and only in base 16.
        ParseCase{"0xh", -2, kPreset}, ParseCase{"0x", -2, kPreset}, ParseCase{"0x10", -2, kPreset},
        ParseCase{"0xbh", 0, 11},
        // The suffix decides the base: FF is no binary number, 0b1 no prefix.
        ParseCase{"FFb", -2, kPreset}, ParseCase{"0b1", -2, kPreset}, ParseCase{"1h1", -2, kPreset}));
// clang-format on

}  // namespace
