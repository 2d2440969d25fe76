// The entry scanners against the operator's lines: formatted input's rules
// for words, integers and decimal fractions, and what each leaves for the
// next entry.
#include "io/entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The operator's lines, handed out one per request.
struct Lines {
    std::vector<std::string> lines;
    size_t next = 0;
    int requests = 0;
};

bool NextLine(std::string &line, void *context) {
    auto *l = static_cast<Lines *>(context);
    ++l->requests;
    if (l->next == l->lines.size()) return false;
    line += l->lines[l->next++];
    return true;
}

struct EntryTest : testing::Test {
    Lines lines;
    con::EntrySource source{{}, 0, NextLine, &lines};
    void Type(std::vector<std::string> l) { lines.lines = std::move(l); }
    std::string Word() {
        char word[11];
        std::fill(std::begin(word), std::end(word), 'X');
        if (con::ScanWord(source, word) != con::Entry::Converted) return "<none>";
        return word;
    }
};

TEST_F(EntryTest, WordSkipsBlankLinesAndKeepsTheRestOfALongOne) {
    Type({"\n", "   \n", "  12345678901 x\n"});
    EXPECT_EQ(Word(), "1234567890");
    EXPECT_EQ(Word(), "1");  // the eleventh character, for the next entry
    EXPECT_EQ(Word(), "x");
    EXPECT_EQ(lines.requests, 3);  // all from the lines already typed
    char word[11];
    EXPECT_EQ(con::ScanWord(source, word), con::Entry::End);
}

TEST_F(EntryTest, EndOfInputBeforeAnyCharacterIsEnd) {
    Type({"  \n", "\t\n"});
    int32_t i = 7;
    EXPECT_EQ(con::ScanInt(source, i), con::Entry::End);
    EXPECT_EQ(i, 7);
    double d = 7.0;
    EXPECT_EQ(con::ScanDouble(source, d), con::Entry::End);
}

TEST_F(EntryTest, LastLineWithoutLineEndStillConverts) {
    Type({"42"});
    int32_t i = 0;
    EXPECT_EQ(con::ScanInt(source, i), con::Entry::Converted);
    EXPECT_EQ(i, 42);
}

struct IntCase {
    const char *line;
    con::Entry result;
    int32_t value;     // after the scan (preset 99)
    const char *rest;  // what the next word entry reads
};

class ScanIntTest : public EntryTest, public testing::WithParamInterface<IntCase> {};

TEST_P(ScanIntTest, ReadsLikeFormattedInput) {
    const IntCase &c = GetParam();
    Type({c.line});
    int32_t value = 99;
    EXPECT_EQ(con::ScanInt(source, value), c.result) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(Word(), c.rest) << c.line;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ScanIntTest,
    testing::Values(IntCase{"3\n", con::Entry::Converted, 3, "<none>"},
                    IntCase{"  -7x\n", con::Entry::Converted, -7, "x"},
                    IntCase{"+12 34\n", con::Entry::Converted, 12, "34"},
                    IntCase{"2147483647\n", con::Entry::Converted, 2147483647, "<none>"},
                    IntCase{"-2147483648\n", con::Entry::Converted, INT32_MIN, "<none>"},
                    // Too large for 32 bits: every digit is taken, nothing converted.
                    IntCase{"2147483648 5\n", con::Entry::TooLarge, 99, "5"},
                    IntCase{"-2147483649\n", con::Entry::TooLarge, 99, "<none>"},
                    IntCase{"99999999999999999999\n", con::Entry::TooLarge, 99, "<none>"},
                    // No digits: what stopped the conversion stays.
                    IntCase{"abc\n", con::Entry::NotConverted, 99, "abc"},
                    IntCase{"+\n", con::Entry::NotConverted, 99, "<none>"},
                    IntCase{"7Bh\n", con::Entry::Converted, 7, "Bh"}));
// clang-format on

struct DoubleCase {
    const char *line;
    con::Entry result;
    double value;  // after the scan (preset 99)
    const char *rest;
};

class ScanDoubleTest : public EntryTest, public testing::WithParamInterface<DoubleCase> {};

TEST_P(ScanDoubleTest, ReadsDecimalFractions) {
    const DoubleCase &c = GetParam();
    Type({c.line});
    double value = 99.0;
    EXPECT_EQ(con::ScanDouble(source, value), c.result) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(Word(), c.rest) << c.line;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ScanDoubleTest,
    testing::Values(DoubleCase{"1.5\n", con::Entry::Converted, 1.5, "<none>"},
                    DoubleCase{"-2.25e1V\n", con::Entry::Converted, -22.5, "V"},
                    DoubleCase{"+.5\n", con::Entry::Converted, 0.5, "<none>"},
                    DoubleCase{"5.\n", con::Entry::Converted, 5.0, "<none>"},
                    DoubleCase{"12 13\n", con::Entry::Converted, 12.0, "13"},
                    DoubleCase{"3,5\n", con::Entry::Converted, 3.0, ",5"},
                    DoubleCase{"0.1\n", con::Entry::Converted, 0.1, "<none>"},
                    // An exponent once begun must be complete.
                    DoubleCase{"1e\n", con::Entry::NotConverted, 99.0, "<none>"},
                    DoubleCase{"1e+x\n", con::Entry::NotConverted, 99.0, "x"},
                    DoubleCase{".\n", con::Entry::NotConverted, 99.0, "<none>"},
                    DoubleCase{"abc\n", con::Entry::NotConverted, 99.0, "abc"},
                    // No setpoint is undefined.
                    DoubleCase{"nan\n", con::Entry::NotConverted, 99.0, "nan"},
                    DoubleCase{"-nan\n", con::Entry::NotConverted, 99.0, "nan"},
                    // Beyond double's range: infinity of that sign, as formatted
                    // input gives; below it, zero. The driver limits an infinity.
                    DoubleCase{"inf\n", con::Entry::Converted, HUGE_VAL, "<none>"},
                    DoubleCase{"1e999\n", con::Entry::Converted, HUGE_VAL, "<none>"},
                    DoubleCase{"-1e999 7\n", con::Entry::Converted, -HUGE_VAL, "7"},
                    DoubleCase{"0.001e400\n", con::Entry::Converted, HUGE_VAL, "<none>"},
                    DoubleCase{"1e99999999999999999999\n", con::Entry::Converted, HUGE_VAL, "<none>"},
                    DoubleCase{"1e-999\n", con::Entry::Converted, 0.0, "<none>"},
                    DoubleCase{"-0.0001e-400\n", con::Entry::Converted, 0.0, "<none>"},
                    DoubleCase{"123456789e-99999999999999999999\n", con::Entry::Converted, 0.0, "<none>"},
                    // Spelled out, in any case; once past "inf" the whole word.
                    DoubleCase{"-inf\n", con::Entry::Converted, -HUGE_VAL, "<none>"},
                    DoubleCase{"+INF\n", con::Entry::Converted, HUGE_VAL, "<none>"},
                    DoubleCase{"infinity\n", con::Entry::Converted, HUGE_VAL, "<none>"},
                    DoubleCase{"-Infinity V\n", con::Entry::Converted, -HUGE_VAL, "V"},
                    DoubleCase{"infx\n", con::Entry::Converted, HUGE_VAL, "x"},
                    DoubleCase{"infin\n", con::Entry::NotConverted, 99.0, "<none>"},
                    DoubleCase{"in\n", con::Entry::NotConverted, 99.0, "<none>"}));
// clang-format on

// 400 digits are beyond double's range as well, whichever sign.
TEST_F(EntryTest, FourHundredDigitsAreInfinity) {
    Type({std::string(400, '9') + " -" + std::string(400, '1') + "\n"});
    double value = 0.0;
    ASSERT_EQ(con::ScanDouble(source, value), con::Entry::Converted);
    EXPECT_EQ(value, HUGE_VAL);
    ASSERT_EQ(con::ScanDouble(source, value), con::Entry::Converted);
    EXPECT_EQ(value, -HUGE_VAL);
}

// 300 digits with 300 more after the point are still in range: no infinity.
TEST_F(EntryTest, LongNumberInRangeStaysFinite) {
    Type({"1" + std::string(299, '0') + "." + std::string(300, '5') + "\n"});
    double value = 0.0;
    ASSERT_EQ(con::ScanDouble(source, value), con::Entry::Converted);
    EXPECT_DOUBLE_EQ(value, 1e299);
}

TEST_F(EntryTest, SeveralEntriesFromOneLineTakeNoFurtherLine) {
    Type({"1 2.5 word\n", "next\n"});
    int32_t i = 0;
    double d = 0;
    EXPECT_EQ(con::ScanInt(source, i), con::Entry::Converted);
    EXPECT_EQ(con::ScanDouble(source, d), con::Entry::Converted);
    EXPECT_EQ(Word(), "word");
    EXPECT_EQ(i, 1);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(lines.requests, 1);
}

}  // namespace
