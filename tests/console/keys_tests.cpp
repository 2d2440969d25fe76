// The key decoder against the byte sequences terminals send.
#include "io/keys.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

// clang-format off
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
// clang-format on

// Every sequence a cursor or function key can send is at least 256, so the
// command table can never match it.
TEST(DecodeKeyTest, SequencesNeverYieldCommandLetters) {
    const char *sequences[] = {"\x1b[A",  "\x1b[B",   "\x1b[C",    "\x1b[D",   "\x1b[H",    "\x1b[F",    "\x1b[E",
                               "\x1b[Z",  "\x1bOP",   "\x1bOQ",    "\x1bOR",   "\x1bOS",    "\x1b[1~",   "\x1b[2~",
                               "\x1b[5~", "\x1b[17~", "\x1b[21~",  "\x1b[23~", "\x1b[1;2D", "\x1b[1;3C", "\x1b[[E",
                               "\x1bOp",  "\x1bOM",   "\x1b[200~", "\x1b[M"};
    for (const char *s : sequences) {
        const std::string bytes = s;
        const auto d = con::DecodeKey(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), false);
        EXPECT_EQ(d.used, bytes.size()) << "sequence " << bytes.substr(1);
        EXPECT_GE(d.key, 256) << "sequence " << bytes.substr(1);
    }
}

}  // namespace
