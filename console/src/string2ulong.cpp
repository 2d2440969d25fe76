// Written out by hand rather than on strtoul: its result hangs on the locale
// and errno, and unsigned long is 64 bits here.
#include "string2ulong.h"

#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The value of c as a digit of base, or -1.
int DigitValue(char c, unsigned base) {
    int d = -1;
    if (c >= '0' && c <= '9')
        d = c - '0';
    else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

}  // namespace

int String2ULong(const char *text, uint32_t &value) {
    const size_t n = std::strlen(text);
    if (n == 0) return -1;
    const char suffix = text[n - 1];
    const unsigned base = suffix == 'h' ? 16 : suffix == 'b' ? 2 : 10;
    // Where the digits must stop: at the suffix, or at the end of the text.
    const size_t stop = base == 10 ? n : n - 1;

    size_t i = 0;
    while (i < n && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // "0x" only counts as a prefix when a hexadecimal digit follows it.
    if (base == 16 && i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        DigitValue(text[i + 2], 16) >= 0)
        i += 2;

    const size_t first_digit = i;
    uint64_t number = 0;
    bool overflow = false;
    for (int d; i < n && (d = DigitValue(text[i], base)) >= 0; ++i) {
        number = number * base + static_cast<unsigned>(d);
        if (number > UINT32_MAX) {
            overflow = true;
            number = UINT32_MAX;
        }
    }
    if (i == first_digit || i != stop) return -2;
    uint32_t result = overflow ? UINT32_MAX : static_cast<uint32_t>(number);
    if (negative && !overflow) result = 0u - result;
    value = result;
    return 0;
}
