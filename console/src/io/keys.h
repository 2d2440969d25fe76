// Decoding of the bytes a terminal sends for one key press. Cursor and
// function keys arrive as escape sequences; each whole sequence becomes one
// key value of 256 or more, so that no byte of it can be taken as a command.
#pragma once

#include <cstddef>

namespace con {

// A cursor or function key: 256 plus the PC keyboard's second code of that
// key (Up 48h, End 4Fh, F1 3Bh ...). Shift, Alt and Ctrl add 200h times the
// terminal's modifier bits (1 Shift, 2 Alt, 4 Ctrl).
constexpr int SpecialKey(int code, int modifiers = 0) { return 0x100 + code + 0x200 * modifiers; }

constexpr int KeyUp = SpecialKey(0x48);
constexpr int KeyDown = SpecialKey(0x50);
constexpr int KeyLeft = SpecialKey(0x4B);
constexpr int KeyRight = SpecialKey(0x4D);
constexpr int KeyHome = SpecialKey(0x47);
constexpr int KeyEnd = SpecialKey(0x4F);  // the End key (KeyInputEnd is the end of input)
constexpr int KeyPageUp = SpecialKey(0x49);
constexpr int KeyPageDown = SpecialKey(0x51);
constexpr int KeyInsert = SpecialKey(0x52);
constexpr int KeyDelete = SpecialKey(0x53);
constexpr int KeyCenter = SpecialKey(0x4C);   // keypad 5
constexpr int KeyBackTab = SpecialKey(0x0F);  // Shift+Tab
constexpr int KeyF1 = SpecialKey(0x3B);       // F1..F10 are 3Bh..44h
constexpr int KeyF11 = SpecialKey(0x85);
constexpr int KeyF12 = SpecialKey(0x86);
constexpr int KeyCtrlSpace = SpecialKey(0x03);  // the NUL byte (Ctrl+Space, Ctrl+@)
// Any other or malformed sequence.
constexpr int KeyUnknown = SpecialKey(0xFF);

struct DecodedKey {
    int key;      // meaningful when used > 0
    size_t used;  // bytes the key took; 0: the bytes so far may be the start of
                  // a longer sequence, wait for more
};

// Decodes the first key in bytes[0..count). ESC '[' and ESC 'O' start a
// sequence; ESC before any other byte is the Esc key (so Esc typed ahead of
// other keys still ends the program, and they are discarded). complete: no
// further byte is coming soon (a terminal's pause has passed, or the input
// ended), so whatever has arrived is decided now.
DecodedKey DecodeKey(const unsigned char *bytes, size_t count, bool complete);

}  // namespace con
