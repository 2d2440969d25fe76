// The key decoder against the byte sequences terminals send, and the entry
// scanners against the operator's lines.
#include "entry.h"
#include "keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- keys

struct KeyCase {
    const char *name;
    std::string bytes;
    bool complete;
    int key;      // ignored when used is 0
    size_t used;  // 0: the decoder waits for more bytes
};

class DecodeKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(DecodeKeyTest, DecodesWholeSequence) {
    const KeyCase &c = GetParam();
    const auto *bytes = reinterpret_cast<const unsigned char *>(c.bytes.data());
    const con::DecodedKey d = con::DecodeKey(bytes, c.bytes.size(), c.complete);
    EXPECT_EQ(d.used, c.used);
    if (c.used > 0) {
        EXPECT_EQ(d.key, c.key);
    }
}

std::string Name(const testing::TestParamInfo<KeyCase> &info) { return info.param.name; }

const std::string kLong = "\x1b[" + std::string(40, '1');

INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeKeyTest,
    testing::Values(
        KeyCase{"Letter", "o", false, 'o', 1},
        KeyCase{"LetterBeforeMore", "qo", false, 'q', 1},
        KeyCase{"HighByte", "\xe4", false, 0xE4, 1},
        KeyCase{"NulByte", std::string(1, '\0'), false, 0x103, 1},
        // A lone ESC waits for the pause (terminal) or the next byte (pipe)
        // before it is decided.
        KeyCase{"EscWaits", "\x1b", false, 0, 0},
        KeyCase{"EscAfterPauseOrEnd", "\x1b", true, 27, 1},
        // Cursor keys hold letters of commands; none of them may leak out.
        KeyCase{"Up", "\x1b[A", false, 0x148, 3},
        KeyCase{"Left", "\x1b[D", false, 0x14B, 3},
        KeyCase{"UpThenKey", "\x1b[Ao", false, 0x148, 3},
        KeyCase{"UpApplicationMode", "\x1bOA", false, 0x148, 3},
        KeyCase{"F1", "\x1bOP", false, 0x13B, 3},
        KeyCase{"F2", "\x1bOQ", false, 0x13C, 3},
        KeyCase{"F5", "\x1b[15~", false, 0x13F, 5},
        KeyCase{"F12", "\x1b[24~", false, 0x186, 5},
        KeyCase{"LinuxConsoleF1", "\x1b[[A", false, 0x13B, 4},
        KeyCase{"EndIsSecondCodeOfO", "\x1b[4~", false, 0x14F, 4},
        KeyCase{"EndXterm", "\x1b[F", false, 0x14F, 3},
        KeyCase{"PageDownIsSecondCodeOfQ", "\x1b[6~", false, 0x151, 4},
        KeyCase{"Delete", "\x1b[3~", false, 0x153, 4},
        // Modifiers: 1 + bits (Shift 1, Alt 2, Ctrl 4), each bit worth 200h.
        KeyCase{"CtrlUp", "\x1b[1;5A", false, 0x948, 6},
        KeyCase{"ShiftDelete", "\x1b[3;2~", false, 0x353, 6},
        KeyCase{"CtrlF1Old", "\x1bO5P", false, 0x93B, 4},
        KeyCase{"RxvtShiftInsert", "\x1b[2$", false, 0x352, 4},
        // Incomplete and malformed sequences become one unknown key.
        KeyCase{"PartialWaits", "\x1b[1", false, 0, 0},
        KeyCase{"PartialAfterPause", "\x1b[1", true, 0x1FF, 3},
        KeyCase{"BracketAlone", "\x1b[", true, 0x1FF, 2},
        KeyCase{"SsAlone", "\x1bO", true, 0x1FF, 2},
        KeyCase{"CutByLineEnd", "\x1b[1\n", false, 0x1FF, 3},
        KeyCase{"CutByEsc", "\x1b[1\x1b[A", false, 0x1FF, 3},
        KeyCase{"UnknownNumber", "\x1b[99~", false, 0x1FF, 5},
        KeyCase{"PrivateReply", "\x1b[?1;2c", false, 0x1FF, 7},
        KeyCase{"Overlong", kLong, false, 0x1FF, 32},
        // ESC with any other byte at once is Esc; the byte stays (Alt and a
        // letter, or Esc typed ahead of other keys).
        KeyCase{"EscThenLetter", "\x1bq", false, 27, 1},
        KeyCase{"EscEsc", "\x1b\x1b", false, 27, 1}),
    Name);

// Every sequence a cursor or function key can send is at least 256, so the
// command table can never match it.
TEST(DecodeKeyTest, SequencesNeverYieldCommandLetters) {
    const char *sequences[] = {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[H", "\x1b[F", "\x1b[E",
                               "\x1b[Z", "\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS", "\x1b[1~", "\x1b[2~",
                               "\x1b[5~", "\x1b[17~", "\x1b[21~", "\x1b[23~", "\x1b[1;2D", "\x1b[1;3C",
                               "\x1b[[E", "\x1bOp", "\x1bOM", "\x1b[200~", "\x1b[M"};
    for (const char *s : sequences) {
        const std::string bytes = s;
        const auto d = con::DecodeKey(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), false);
        EXPECT_EQ(d.used, bytes.size()) << "sequence " << bytes.substr(1);
        EXPECT_GE(d.key, 256) << "sequence " << bytes.substr(1);
    }
}

// ---------------------------------------------------------------- entries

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
    int32_t value;      // after the scan (preset 99)
    const char *rest;   // what the next word entry reads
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
                    // No setpoint is infinite or undefined.
                    DoubleCase{"nan\n", con::Entry::NotConverted, 99.0, "nan"},
                    DoubleCase{"inf\n", con::Entry::NotConverted, 99.0, "inf"},
                    DoubleCase{"1e999\n", con::Entry::NotConverted, 99.0, "<none>"}));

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
