#include "io/keys.h"

#include "io/console_io.h"

namespace con {
namespace {

constexpr unsigned char kEsc = 0x1B;
// No terminal sends a longer key sequence; a longer run of sequence bytes is
// cut here so that the decoder never waits on it for ever.
constexpr size_t kMaxSequence = 32;

DecodedKey Need() { return {0, 0}; }
DecodedKey Decided(int key, size_t used) { return {key, used}; }

// Bytes that may stand between ESC [ and the final byte (parameters and
// intermediates). '$' ends the shifted keys of rxvt (ESC [ 2 $), so it is
// taken as a final byte.
bool InSequence(unsigned char b) { return b >= 0x20 && b <= 0x3F && b != '$'; }
bool IsFinal(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || b == '$'; }

// The numbers of a parameter string "n;m". plain is false when it holds
// anything but digits and ';' (private markers, intermediates): such a
// sequence is no key this decoder knows.
struct Params {
    int value[2] = {0, 0};
    int count = 0;
    bool plain = true;
};

Params ParseParams(const unsigned char *p, size_t n) {
    Params params;
    if (n == 0) return params;
    params.count = 1;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= '0' && p[i] <= '9') {
            if (params.count <= 2) {
                int &v = params.value[params.count - 1];
                if (v < 10000) v = v * 10 + (p[i] - '0');
            }
        } else if (p[i] == ';') {
            ++params.count;
        } else {
            params.plain = false;
        }
    }
    return params;
}

// xterm's modifier parameter is 1 plus the bits (Shift 1, Alt 2, Ctrl 4, Meta 8).
int Modifiers(int parameter) { return parameter >= 2 && parameter <= 16 ? parameter - 1 : 0; }

// Keys named by the final letter (ESC [ A, ESC O P, ESC [ 1 ; 5 A).
int LetterCode(unsigned char final) {
    switch (final) {
    case 'A': return 0x48;  // Up
    case 'B': return 0x50;  // Down
    case 'C': return 0x4D;  // Right
    case 'D': return 0x4B;  // Left
    case 'E': return 0x4C;  // keypad 5
    case 'F': return 0x4F;  // End
    case 'H': return 0x47;  // Home
    case 'Z': return 0x0F;  // Shift+Tab
    case 'P': return 0x3B;  // F1
    case 'Q': return 0x3C;  // F2
    case 'R': return 0x3D;  // F3
    case 'S': return 0x3E;  // F4
    default: return -1;
    }
}

// Keys named by a number (ESC [ 1 5 ~).
int NumberCode(int n) {
    switch (n) {
    case 1:
    case 7: return 0x47;  // Home
    case 2: return 0x52;  // Insert
    case 3: return 0x53;  // Delete
    case 4:
    case 8: return 0x4F;   // End
    case 5: return 0x49;   // Page Up
    case 6: return 0x51;   // Page Down
    case 23: return 0x85;  // F11
    case 24: return 0x86;  // F12
    default: break;
    }
    if (n >= 11 && n <= 15) return 0x3B + (n - 11);  // F1..F5
    if (n >= 17 && n <= 21) return 0x40 + (n - 17);  // F6..F10
    return -1;
}

int Special(int code, int modifiers) { return code < 0 ? KeyUnknown : SpecialKey(code, modifiers); }

int CsiKey(const Params &p, unsigned char final) {
    if (!p.plain) return KeyUnknown;
    switch (final) {
    case '~': return Special(NumberCode(p.value[0]), Modifiers(p.value[1]));
    case '$': return Special(NumberCode(p.value[0]), 1);  // rxvt: Shift
    case '^': return Special(NumberCode(p.value[0]), 4);  // rxvt: Ctrl
    case '@': return Special(NumberCode(p.value[0]), 5);  // rxvt: Ctrl+Shift
    default: return Special(LetterCode(final), p.count >= 2 ? Modifiers(p.value[1]) : 0);
    }
}

// ESC [ ...: bytes[0] is ESC, bytes[1] '['.
DecodedKey DecodeCsi(const unsigned char *bytes, size_t count, bool complete) {
    if (count == 2) return complete ? Decided(KeyUnknown, 2) : Need();
    if (bytes[2] == '[') {  // the Linux console's F1..F5: ESC [ [ A .. ESC [ [ E
        if (count == 3) return complete ? Decided(KeyUnknown, 3) : Need();
        const unsigned char b = bytes[3];
        if (b >= 'A' && b <= 'E') return Decided(SpecialKey(0x3B + (b - 'A')), 4);
        return IsFinal(b) ? Decided(KeyUnknown, 4) : Decided(KeyUnknown, 3);
    }
    size_t i = 2;
    while (i < count && i < kMaxSequence && InSequence(bytes[i])) ++i;
    if (i == kMaxSequence) return Decided(KeyUnknown, i);
    if (i == count) return complete ? Decided(KeyUnknown, count) : Need();
    if (!IsFinal(bytes[i])) return Decided(KeyUnknown, i);  // cut short; that byte is the next key
    return Decided(CsiKey(ParseParams(bytes + 2, i - 2), bytes[i]), i + 1);
}

// ESC O ...: bytes[0] is ESC, bytes[1] 'O'. Older terminals put a modifier
// between (ESC O 5 P).
DecodedKey DecodeSs3(const unsigned char *bytes, size_t count, bool complete) {
    size_t i = 2;
    while (i < count && i < kMaxSequence && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
    if (i == kMaxSequence) return Decided(KeyUnknown, i);
    if (i == count) return complete ? Decided(KeyUnknown, count) : Need();
    const unsigned char final = bytes[i];
    if (final < 0x40 || final > 0x7E) return Decided(KeyUnknown, i);
    const Params p = ParseParams(bytes + 2, i - 2);
    const int modifiers = p.count == 0 ? 0 : Modifiers(p.value[p.count >= 2 ? 1 : 0]);
    return Decided(Special(LetterCode(final), modifiers), i + 1);
}

}  // namespace

DecodedKey DecodeKey(const unsigned char *bytes, size_t count, bool complete) {
    if (count == 0) return Need();
    const unsigned char first = bytes[0];
    if (first == 0) return Decided(KeyCtrlSpace, 1);
    if (first != kEsc) return Decided(first, 1);
    if (count == 1) return complete ? Decided(KeyEsc, 1) : Need();
    const unsigned char second = bytes[1];
    if (second == '[') return DecodeCsi(bytes, count, complete);
    if (second == 'O') return DecodeSs3(bytes, count, complete);
    return Decided(KeyEsc, 1);
}

}  // namespace con
