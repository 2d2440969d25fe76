// The formatted entries scanned from the operator's lines.
#include "io/entry.h"

#include <charconv>
#include <cmath>

namespace con {
namespace {

constexpr int kEof = -1;

// The next character without taking it; takes a further line when the ones
// taken so far are used up.
int Peek(EntrySource &s) {
    while (s.pos >= s.text.size()) {
        s.text.clear();
        s.pos = 0;
        if (s.next_line == nullptr || !s.next_line(s.text, s.context)) return kEof;
    }
    return static_cast<unsigned char>(s.text[s.pos]);
}

void Take(EntrySource &s) { ++s.pos; }

// White space as formatted input knows it in the "C" locale.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Skips white space; false when the input ends before anything else.
bool SkipSpace(EntrySource &s) {
    for (;;) {
        const int c = Peek(s);
        if (c == kEof) return false;
        if (!IsSpace(c)) return true;
        Take(s);
    }
}

// Takes digits onto text; returns how many.
size_t TakeDigits(EntrySource &s, std::string &text) {
    size_t n = 0;
    for (int c = Peek(s); IsDigit(c); c = Peek(s)) {
        text.push_back(static_cast<char>(c));
        Take(s);
        ++n;
    }
    return n;
}

int Lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Takes the lower-case letters in any case; false at the first that differs.
bool TakeLetters(EntrySource &s, const char *letters) {
    for (; *letters != '\0'; ++letters) {
        if (Lower(Peek(s)) != *letters) return false;
        Take(s);
    }
    return true;
}

// Takes "inf" or "infinity" in any case, the first 'i' waiting. Once more
// than "inf" is taken, all of "infinity" must follow, as with an exponent.
bool TakeInfinity(EntrySource &s) {
    if (!TakeLetters(s, "inf")) return false;
    return Lower(Peek(s)) != 'i' || TakeLetters(s, "inity");
}

// Whether a decimal text ("digits[.digits][e[sign]digits]") that is out of
// double's range is so by being too large rather than too small: the power
// of ten of its leading digit, plus the exponent, is not negative.
bool AtLeastOne(const std::string &text) {
    int64_t int_digits = 0;  // from the first non-zero digit before the point
    int64_t frac_zeros = 0;  // zeros after the point before a non-zero digit
    bool seen = false, point = false;
    size_t i = 0;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        const char c = text[i];
        if (c == '.') {
            point = true;
        } else if (!point) {
            if (seen || c != '0') {
                seen = true;
                ++int_digits;
            }
        } else if (!seen) {
            if (c == '0')
                ++frac_zeros;
            else
                seen = true;
        }
    }
    const int64_t power = int_digits > 0 ? int_digits - 1 : -frac_zeros - 1;
    int64_t exponent = 0;
    bool exp_negative = false;
    if (i < text.size()) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        for (; i < text.size(); ++i)
            if (exponent < INT64_C(1000000000000)) exponent = exponent * 10 + (text[i] - '0');
    }
    return power + (exp_negative ? -exponent : exponent) >= 0;
}

}  // namespace

Entry ScanWord(EntrySource &s, char (&word)[11]) {
    if (!SkipSpace(s)) return Entry::End;
    size_t n = 0;
    for (int c = Peek(s); n < 10 && c != kEof && !IsSpace(c); c = Peek(s)) {
        word[n++] = static_cast<char>(c);
        Take(s);
    }
    word[n] = '\0';
    return Entry::Converted;
}

Entry ScanInt(EntrySource &s, int32_t &value) {
    if (!SkipSpace(s)) return Entry::End;
    bool negative = false;
    const int sign = Peek(s);
    if (sign == '+' || sign == '-') {
        negative = sign == '-';
        Take(s);
    }
    // Every digit is taken, as formatted input does; the value only has to
    // know whether it left the 32-bit range.
    int64_t magnitude = 0;
    bool any = false;
    for (int c = Peek(s); IsDigit(c); c = Peek(s)) {
        any = true;
        if (magnitude <= INT64_C(0x100000000)) magnitude = magnitude * 10 + (c - '0');
        Take(s);
    }
    if (!any) return Entry::NotConverted;
    const int64_t result = negative ? -magnitude : magnitude;
    if (result < INT32_MIN || result > INT32_MAX) return Entry::TooLarge;
    value = static_cast<int32_t>(result);
    return Entry::Converted;
}

Entry ScanDouble(EntrySource &s, double &value) {
    if (!SkipSpace(s)) return Entry::End;
    std::string text;
    bool negative = false;
    const int sign = Peek(s);
    if (sign == '+' || sign == '-') {
        negative = sign == '-';
        Take(s);
    }
    if (Lower(Peek(s)) == 'i') {
        if (!TakeInfinity(s)) return Entry::NotConverted;
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return Entry::Converted;
    }
    size_t digits = TakeDigits(s, text);
    if (Peek(s) == '.') {
        text.push_back('.');
        Take(s);
        digits += TakeDigits(s, text);
    }
    if (digits == 0) return Entry::NotConverted;
    const int e = Peek(s);
    if (e == 'e' || e == 'E') {
        // Once the exponent's letter is taken it must be complete: "100e"
        // is no number, as with formatted input.
        text.push_back('e');
        Take(s);
        const int esign = Peek(s);
        if (esign == '+' || esign == '-') {
            text.push_back(static_cast<char>(esign));
            Take(s);
        }
        if (TakeDigits(s, text) == 0) return Entry::NotConverted;
    }
    double magnitude = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error == std::errc::result_out_of_range) {
        // As formatted input: beyond the range is infinity, below it zero.
        // The driver limits an infinity like any other value out of range.
        magnitude = AtLeastOne(text) ? HUGE_VAL : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return Entry::NotConverted;
    }
    value = negative ? -magnitude : magnitude;
    return Entry::Converted;
}

void ClearEntrySource(EntrySource &source) {
    source.text.clear();
    source.pos = 0;
}

}  // namespace con
