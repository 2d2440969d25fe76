// The console's input layer under arbitrary bytes: the key decoder, the
// formatted entries and the slot number parser, each held to rules written
// independently of its code.
//
// Input layout: the bytes are the operator's stream (keys and typed lines
// alike); the last five bytes steer the run (FuzzedDataProvider takes
// integers from the end): four bytes pick the entries read, one byte how the
// stream arrives (in pieces, with or without a terminal's pauses; as whole
// lines or cut anywhere).
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/console_io.h"
#include "io/entry.h"
#include "io/keys.h"
#include "string2ulong.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Broken(const char *what) {
    std::fprintf(stderr, "console input rule broken: %s\n", what);
    std::abort();
}
void Expect(bool ok, const char *what) {
    if (!ok) Broken(what);
}

// A small generator for the lengths of the pieces the stream arrives in, so
// one steering byte gives many different cuts.
struct Cuts {
    uint32_t state;
    explicit Cuts(uint8_t seed) : state(seed * 2654435761u + 1) {}
    uint32_t Next() {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    }
    size_t Length(size_t max) { return 1 + Next() % max; }
};

// ------------------------------------------------------------------ keys

constexpr unsigned char kEsc = 0x1B;

// What any decoded key must look like, whatever the bytes.
void CheckKey(const unsigned char *bytes, size_t avail, con::DecodedKey d) {
    Expect(d.used <= avail, "a key takes no more bytes than have arrived");
    if (d.used == 0) return;
    const unsigned char first = bytes[0];
    if (first == 0) {
        Expect(d.used == 1 && d.key >= con::KeyFirstSpecial, "NUL is one key that names no command");
    } else if (first != kEsc) {
        Expect(d.used == 1 && d.key == first, "a plain byte is its own key");
    } else if (d.used == 1) {
        Expect(d.key == con::KeyEsc, "ESC alone is Esc");
    } else {
        Expect(bytes[1] == '[' || bytes[1] == 'O', "only ESC [ and ESC O start a sequence");
        Expect(d.key >= con::KeyFirstSpecial && d.key < 0x2000, "a sequence is one key of 256 or more");
        Expect(d.used <= 32, "a sequence is cut at 32 bytes");
        // A sequence never swallows a control byte or a high byte: an Esc,
        // a line end or a NUL after a cut sequence is still a key of its own.
        for (size_t i = 1; i < d.used; ++i)
            Expect(bytes[i] >= 0x20 && bytes[i] <= 0x7E, "a sequence holds printable ASCII only");
    }
}

// Decodes like the console's key read: the bytes arrive in pieces; when the
// decoder asks for more, a terminal waits for its pause (then the bytes so
// far are decided), a pipe for the next piece. The end of the input decides
// everything. Each call sees a buffer of exactly the bytes that arrived, so
// that a read beyond them is caught.
std::vector<int> DecodeStream(const Bytes &stream, uint8_t shape, bool terminal) {
    Cuts cuts(shape);
    std::vector<int> keys;
    size_t head = 0, arrived = 0;
    auto arrive = [&] { arrived = std::min(stream.size(), arrived + cuts.Length(8)); };
    while (head < stream.size()) {
        bool complete = false;
        for (;;) {
            if (arrived == head) arrive();
            const size_t avail = arrived - head;
            const bool ended = arrived == stream.size();
            auto copy = std::make_unique<unsigned char[]>(avail);
            std::memcpy(copy.get(), stream.data() + head, avail);
            const con::DecodedKey d = con::DecodeKey(copy.get(), avail, complete || ended);
            CheckKey(copy.get(), avail, d);
            if (d.used > 0) {
                keys.push_back(d.key);
                head += d.used;
                break;
            }
            Expect(!complete && !ended, "a decision is made once no byte can follow");
            // A terminal pauses after some pieces (the bits of the generator).
            if (terminal && (cuts.Next() & 1) != 0)
                complete = true;
            else
                arrive();
        }
    }
    return keys;
}

void CheckKeys(const Bytes &stream, uint8_t shape) {
    const std::vector<int> piped = DecodeStream(stream, shape, false);
    // From a pipe the keys cannot depend on how the bytes were cut: the
    // whole input at once gives the same keys.
    con::DecodedKey d{};
    std::vector<int> whole;
    for (size_t head = 0; head < stream.size(); head += d.used) {
        d = con::DecodeKey(stream.data() + head, stream.size() - head, true);
        Expect(d.used > 0, "the end of input decides");
        whole.push_back(d.key);
    }
    Expect(piped == whole, "keys from a pipe do not depend on the pieces");
    (void)DecodeStream(stream, shape, true);
}

// ------------------------------------------------------------- entries

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The operator's lines: the stream cut at its line ends (as typed), or
// anywhere.
struct Lines {
    std::vector<std::string> pieces;
    size_t next = 0;
    size_t handed = 0;      // bytes handed to the scanners so far
    size_t last_start = 0;  // where the last piece handed begins
};

bool NextLine(std::string &line, void *context) {
    auto *l = static_cast<Lines *>(context);
    if (l->next == l->pieces.size()) return false;
    l->last_start = l->handed;
    line += l->pieces[l->next];
    l->handed += l->pieces[l->next].size();
    ++l->next;
    return true;
}

std::vector<std::string> CutLines(const Bytes &stream, uint8_t shape) {
    std::vector<std::string> pieces;
    Cuts cuts(shape);
    const bool at_line_ends = (shape & 0x40) == 0;
    size_t start = 0;
    while (start < stream.size()) {
        size_t end;
        if (at_line_ends) {
            end = start;
            while (end < stream.size() && stream[end] != '\n') ++end;
            if (end < stream.size()) ++end;  // with its line end
        } else {
            end = std::min(stream.size(), start + cuts.Length(16));
        }
        pieces.emplace_back(reinterpret_cast<const char *>(stream.data()) + start, end - start);
        start = end;
    }
    return pieces;
}

// The reference: where each entry must stop reading, by the rules of
// formatted input, on the flat stream.
struct Expected {
    con::Entry result;
    size_t stop;  // index of the first byte not taken
    int64_t integer = 0;
    std::string text;  // a word's or a fraction's text as taken
};

Expected Stopped(con::Entry result, size_t stop) { return {result, stop, 0, {}}; }

size_t SkipSpace(const Bytes &s, size_t p) {
    while (p < s.size() && IsSpace(s[p])) ++p;
    return p;
}

Expected RefWord(const Bytes &s, size_t p) {
    p = SkipSpace(s, p);
    if (p == s.size()) return Stopped(con::Entry::End, p);
    size_t e = p;
    while (e < s.size() && e - p < 10 && !IsSpace(s[e])) ++e;
    return {con::Entry::Converted, e, 0,
            std::string(s.begin() + static_cast<long>(p), s.begin() + static_cast<long>(e))};
}

Expected RefInt(const Bytes &s, size_t p) {
    p = SkipSpace(s, p);
    if (p == s.size()) return Stopped(con::Entry::End, p);
    bool negative = false;
    if (s[p] == '+' || s[p] == '-') negative = s[p++] == '-';
    const size_t digits = p;
    int64_t magnitude = 0;
    for (; p < s.size() && IsDigit(s[p]); ++p)
        if (magnitude < INT64_C(10000000000)) magnitude = magnitude * 10 + (s[p] - '0');
    if (p == digits) return Stopped(con::Entry::NotConverted, p);
    const int64_t v = negative ? -magnitude : magnitude;
    if (v < INT32_MIN || v > INT32_MAX) return Stopped(con::Entry::TooLarge, p);
    return {con::Entry::Converted, p, v, {}};
}

// A decimal fraction: [sign] digits [. digits] [e [sign] digits], at least
// one digit before the exponent; an exponent once begun must be complete.
// Or [sign] "inf" or "infinity" in any case: once more than "inf" is
// taken, all of "infinity" must follow.
Expected RefDouble(const Bytes &s, size_t p) {
    p = SkipSpace(s, p);
    if (p == s.size()) return Stopped(con::Entry::End, p);
    const size_t start = p;
    auto digits = [&] {
        size_t n = 0;
        for (; p < s.size() && IsDigit(s[p]); ++p) ++n;
        return n;
    };
    auto letters = [&](const char *word) {
        for (; *word != '\0'; ++word, ++p)
            if (p == s.size() || (s[p] | 0x20) != *word) return false;
        return true;
    };
    auto text = [&] { return std::string(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(p)); };
    if (s[p] == '+' || s[p] == '-') ++p;
    if (p < s.size() && (s[p] | 0x20) == 'i') {
        if (!letters("inf")) return Stopped(con::Entry::NotConverted, p);
        if (p < s.size() && (s[p] | 0x20) == 'i' && !letters("inity")) return Stopped(con::Entry::NotConverted, p);
        return {con::Entry::Converted, p, 0, text()};
    }
    size_t n = digits();
    if (p < s.size() && s[p] == '.') {
        ++p;
        n += digits();
    }
    if (n == 0) return Stopped(con::Entry::NotConverted, p);
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        if (digits() == 0) return Stopped(con::Entry::NotConverted, p);
    }
    return {con::Entry::Converted, p, 0, text()};
}

// Bytes the scanners have taken from the stream.
size_t Taken(const Lines &lines, const con::EntrySource &source) {
    Expect(source.pos <= source.text.size(), "the scanner stays within its text");
    return lines.handed - (source.text.size() - source.pos);
}

// The conversion result and where the scan stopped, against the reference;
// a scan must not ask for a line beyond the one holding the byte that
// stopped it (on a terminal that would wait for the operator to type again).
// A scan that ends with a complete word ("infinity") needs no further byte:
// it may stop right at the end of the lines handed out.
void CheckStop(const Lines &lines, const con::EntrySource &source, con::Entry got, const Expected &want, size_t total) {
    Expect(got == want.result, "the entry's result follows the rules of formatted input");
    Expect(Taken(lines, source) == want.stop, "the entry stops where formatted input stops");
    if (want.stop < total)
        Expect(lines.last_start <= want.stop && want.stop <= lines.handed, "no line is read ahead");
    else
        Expect(lines.handed == total, "the end of input is only reported at its end");
}

// The slot number parser against the C library's unsigned conversion, which
// its rules name: base by the lower-case suffix, the digits ending at the
// suffix (or at the end), 32 bits with saturation, '-' modulo 2^32.
int RefString2ULong(const char *text, uint32_t &value) {
    const size_t n = std::strlen(text);
    if (n == 0) return -1;
    const int base = text[n - 1] == 'h' ? 16 : text[n - 1] == 'b' ? 2 : 10;
    size_t s = 0;
    while (IsSpace(static_cast<unsigned char>(text[s]))) ++s;
    const bool negative = text[s] == '-';
    if (text[s] == '+' || text[s] == '-') ++s;
    errno = 0;
    char *end = nullptr;
    unsigned long long r = std::strtoull(text, &end, base);
    const bool range = errno == ERANGE;
    // Newer C libraries take a "0b" prefix in base 2; the rules know only
    // "0x" in base 16.
    if (base == 2 && text[s] == '0' && (text[s + 1] == 'b' || text[s + 1] == 'B')) {
        end = const_cast<char *>(text) + s + 1;
        r = 0;
    }
    if (end == text) return -2;  // no digit at all
    if (static_cast<size_t>(end - text) != (base == 10 ? n : n - 1)) return -2;
    const unsigned long long magnitude = negative ? 0ull - r : r;
    if (range || magnitude > UINT32_MAX)
        value = UINT32_MAX;
    else
        value = negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
    return 0;
}

void CheckString2ULong(const char *text) {
    constexpr uint32_t kUntouched = 0xA5A5A5A5u;
    uint32_t got = kUntouched, want = kUntouched;
    const int result = String2ULong(text, got);
    const int expected = RefString2ULong(text, want);
    Expect(result == expected, "String2ULong result as the table says");
    if (result == 0)
        Expect(got == want, "String2ULong value as unsigned conversion gives it");
    else
        Expect(got == kUntouched, "a rejected text leaves the value alone");
}

// Reads the entries the steering bits pick, as the console does: a word
// (then parsed as a slot number), an integer or a fraction; a rejected entry
// drops the rest of its text.
void CheckEntries(const Bytes &stream, uint32_t program, uint8_t shape) {
    Lines lines;
    lines.pieces = CutLines(stream, shape);
    con::EntrySource source{{}, 0, NextLine, &lines};
    const size_t total = stream.size();
    size_t pos = 0;  // the reference's position in the stream

    auto drop_rest = [&] {
        con::ClearEntrySource(source);
        pos = lines.handed;
    };

    // Sixteen picked entries, then words until the end so that every byte
    // passes through a scanner and the end is reported exactly once there.
    for (size_t i = 0; i < 16 + total + 1; ++i) {
        const unsigned op = i < 16 ? (program >> (2 * i)) & 3u : 0u;
        if (op == 0 || op == 3) {
            char word[11];
            std::memset(word, 'X', sizeof word);
            const Expected want = RefWord(stream, pos);
            const con::Entry got = con::ScanWord(source, word);
            CheckStop(lines, source, got, want, total);
            if (got == con::Entry::Converted) {
                const size_t n = want.text.size();
                Expect(n >= 1 && n <= 10, "a word has 1 to 10 characters");
                Expect(std::memcmp(word, want.text.data(), n) == 0 && word[n] == '\0',
                       "the word is the stream's next word, terminated");
                CheckString2ULong(word);
            }
            pos = want.stop;
            if (got == con::Entry::End && i >= 16) return;
        } else if (op == 1) {
            int32_t value = 0x5A5A5A5A;
            const Expected want = RefInt(stream, pos);
            const con::Entry got = con::ScanInt(source, value);
            CheckStop(lines, source, got, want, total);
            if (got == con::Entry::Converted)
                Expect(value == want.integer, "the integer is the decimal number typed, within 32 bits");
            else
                Expect(value == 0x5A5A5A5A, "an integer not converted is left alone");
            pos = want.stop;
            if (got == con::Entry::NotConverted || got == con::Entry::TooLarge) drop_rest();
        } else {
            double value = 1234.5;
            Expected want = RefDouble(stream, pos);
            const con::Entry got = con::ScanDouble(source, value);
            if (want.result == con::Entry::Converted) {
                // Beyond the range of a double is infinity, below it zero, as
                // strtod gives them.
                const double ref = std::strtod(want.text.c_str(), nullptr);
                if (got == con::Entry::Converted)
                    Expect(value == ref, "the fraction is the number typed, correctly rounded");
            }
            CheckStop(lines, source, got, want, total);
            if (got == con::Entry::Converted)
                Expect(!std::isnan(value), "a fraction converted is a number");
            else
                Expect(value == 1234.5, "a fraction not converted is left alone");
            pos = want.stop;
            if (got == con::Entry::NotConverted) drop_rest();
        }
    }
    Broken("the entries reach the end of input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t program = in.ConsumeIntegral<uint32_t>();
    const uint8_t shape = in.ConsumeIntegral<uint8_t>();
    const Bytes stream = in.ConsumeRemainingBytes<uint8_t>();

    CheckKeys(stream, shape);
    CheckEntries(stream, program, shape);
    // Each line of the stream as a slot entry text (up to its first NUL),
    // with its white space and signs, which a word never holds.
    for (size_t start = 0; start < stream.size();) {
        size_t end = start;
        while (end < stream.size() && stream[end] != '\n') ++end;
        const std::string line(reinterpret_cast<const char *>(stream.data()) + start, end - start);
        CheckString2ULong(line.c_str());
        start = end + 1;
    }
    return 0;
}
