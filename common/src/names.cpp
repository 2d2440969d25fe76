// Channel names: their rules, the file's lines, a name read as its channel.
#include "tavlo_common/names.h"

#include "tavlo_common/board.h"
#include "tavlo_common/error.h"
#include "tavlo_common/parse.h"
#include "tavlo_common/text.h"

#include <algorithm>
#include <cctype>

namespace tavlo::common {
namespace {

std::string quoted(std::string_view s) { return "\"" + printable(s) + "\""; }

std::string at(const std::string &where) { return where.empty() ? "" : where + ": "; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of a whole UTF-8 text: no stray continuation byte, no cut sequence, no overlong or surrogate form.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // n counts the continuation bytes. A byte below 0x80 gives 0, 110xxxxx gives 1, 1110xxxx
        // gives 2 and 11110xxx gives 3. Anything else, such as a bare continuation byte 10xxxxxx
        // or 0xF8..0xFF, gives 4 and is refused on the next line. Example: 0xC3 >> 5 is 6, so n is
        // 1.
        size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        // The last byte of the sequence sits at i + n and must lie inside s; for n = 0 the added 1
        // makes the test never true. Example: a lone "\xC3" has i = 0, n = 1 and size 1, so 1 >= 1
        // refuses it as cut.
        if (n == 4 || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
        // The lead byte keeps only its payload bits: 0x3F >> n is 0x1F for two-byte forms, 0x0F
        // for three-byte forms and 0x07 for four-byte forms.
        uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b >> 6) != 0x2) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // kLeast holds the smallest code point each length may carry; anything smaller is
        // overlong. Example: 0xC0 0x80 decodes to 0 with n = 1, and 0 < 0x80 refuses it.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Spaces and tabs go at both ends, and a '\r' only at the end, so a CRLF line loses its carriage
// return.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// The next word of s (up to a space or tab), taken off s.
std::string_view word(std::string_view &s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The remainder keeps the blank that ended the word; the next call skips it. Example: " analog
    // 3 Pump" yields "analog" and leaves " 3 Pump"; with no blank left, s becomes empty.
    size_t end = s.find_first_of(" \t");
    std::string_view w = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    return w;
}

// Uses the same kind, number and name fields that parse reads, separated by single spaces, so a
// line written by set reads back as the same entry.
std::string line_text(const ChannelName &n) {
    return std::string(kind_name(n.kind)) + " " + std::to_string(n.channel) + " " + n.name;
}

std::string channel_text(Kind kind, unsigned channel) {
    return std::string(kind_name(kind)) + " " + std::to_string(channel);
}

}  // namespace

// Throws a Syntax error at the first rule that fails: empty, too long, number-like, a quantity
// word, a control byte or quote, bad UTF-8, then spaces at the ends.
void check_name(std::string_view name, const std::string &what) {
    auto bad = [&](const std::string &why) {
        throw Error(Fault::Syntax, at(what) + "bad channel name " + quoted(name) + ": " + why);
    };
    if (name.empty()) throw Error(Fault::Syntax, at(what) + "empty channel name");
    // The limit counts bytes, so each multi-byte UTF-8 character uses two to four of them.
    if (name.size() > kMaxNameLength) bad("longer than " + std::to_string(kMaxNameLength) + " bytes");
    if (!is_channel_name(name)) bad("it would read as a channel number or range; start it with a letter");
    if (is_quantity_word(name)) bad("that is the name of a quantity");
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // Tab and newline fall here too, so no name can split a line of the file. Bytes from 0x80
        // up pass here and are left to valid_utf8.
        if (u < 0x20 || u == 0x7F) bad("a control character");
        if (c == '"') bad("a double quote");
    }
    if (!valid_utf8(name)) bad("bytes that are not UTF-8");
    // Only spaces need this test, since tabs were refused as control bytes. parse trims every
    // name, so end spaces would not survive being written and read back.
    if (name.front() == ' ' || name.back() == ' ') bad("spaces at its ends");
}

// Text is a name unless it starts like a number. Example: "Pump" and "-x" are names, while "3",
// "-1" and ".5" are not; empty text is never a name.
bool is_channel_name(std::string_view text) {
    if (text.empty()) return false;
    if (digit(text[0])) return false;
    // "-1", "+2", ".5": numbers too.
    if ((text[0] == '-' || text[0] == '+' || text[0] == '.') && text.size() > 1 && digit(text[1])) return false;
    return true;
}

// Compared without regard to case, against "off" and each quantity name of every kind in kKinds.
bool is_quantity_word(std::string_view text) {
    if (equals_nocase(text, "off")) return true;  // "off" alone is a setting, as "on" is
    for (Kind kind : kKinds)
        for (const Quantity &q : quantities(kind))
            if (equals_nocase(text, q.name)) return true;
    return false;
}

// Each line is kept as it was, minus a final '\r', so text() gives back comments and blank lines.
// lines_[k].entry indexes entries_, and line_of_[i] indexes lines_ for entry i; both maps are kept
// pointing at each other.
ChannelNames ChannelNames::parse(std::string_view text, const std::string &where) {
    ChannelNames out;
    size_t number = 0;
    while (!text.empty()) {
        // A last line without '\n' is still read, and a final '\n' ends the loop without adding an
        // empty line. Example: "a\n\n" gives two lines, "a" and "".
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++number;
        std::string here =
            at(where).empty() ? "line " + std::to_string(number) : where + " line " + std::to_string(number);
        std::string line = trimmed(raw);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // After trimming, "   # note" also counts as a comment line.
        if (line.empty() || line.front() == '#') {
            out.lines_.push_back({std::string(raw), std::nullopt});
            continue;
        }
        std::string_view rest = line;
        std::string_view kind_word = word(rest);
        std::optional<Kind> kind = parse_kind(kind_word);
        if (!kind)
            throw Error(Fault::Syntax, here + ": unknown kind " + quoted(kind_word) +
                                           ": expected analog, power or digital, then CHANNEL NAME");
        std::string_view channel_word = word(rest);
        if (channel_word.empty()) throw Error(Fault::Syntax, here + ": no channel after " + quoted(kind_word));
        unsigned long channel = 0;
        // Only one to three digits pass, so stoul can neither throw nor overflow. "007" reads as
        // 7, while "+5" and "1000" are refused.
        bool number_ok = std::all_of(channel_word.begin(), channel_word.end(), digit) && channel_word.size() <= 3;
        if (number_ok) channel = std::stoul(std::string(channel_word));
        // 0 and 256..999 are refused here.
        if (!number_ok || channel < 1 || channel > 255)
            throw Error(Fault::Syntax, here + ": bad channel " + quoted(channel_word) + ": expected one number 1..255");
        // Everything after the channel number is the name, inner spaces kept: "analog 2 Main pump"
        // gives "Main pump".
        std::string name = trimmed(rest);
        if (name.empty()) throw Error(Fault::Syntax, here + ": no name after " + quoted(line));
        check_name(name, here);
        if (const std::string *had = out.name_of(*kind, unsigned(channel)))
            throw Error(Fault::Refused, here + ": " + channel_text(*kind, unsigned(channel)) + " is named twice (" +
                                            quoted(*had) + " before)");
        // Names must differ across all kinds, ignoring case: "Pump" on one kind and "pump" on
        // another clash.
        for (const ChannelName &e : out.entries_)
            if (equals_nocase(e.name, name))
                throw Error(Fault::Refused, here + ": the name " + quoted(name) + " is given twice (" +
                                                channel_text(e.kind, e.channel) + " has it)");
        // line_of_ takes the index the line is about to get, and the line takes the index the
        // entry is about to get.
        out.line_of_.push_back(out.lines_.size());
        out.lines_.push_back({std::string(raw), out.entries_.size()});
        out.entries_.push_back({*kind, unsigned(channel), std::move(name)});
    }
    return out;
}

// Each line gets a '\n', so a file without a final newline gains one. Empty names give an empty
// string.
std::string ChannelNames::text() const {
    std::string out;
    for (const Line &l : lines_) out += l.text + '\n';
    return out;
}

// The pointer refers into entries_ and stays usable only until entries_ is next changed.
const std::string *ChannelNames::name_of(Kind kind, unsigned channel) const {
    for (const ChannelName &e : entries_)
        if (e.kind == kind && e.channel == channel) return &e.name;
    return nullptr;
}

// The lookup stays within one kind and ignores case.
std::optional<unsigned> ChannelNames::channel_of(Kind kind, std::string_view name) const {
    for (const ChannelName &e : entries_)
        if (e.kind == kind && equals_nocase(e.name, name)) return e.channel;
    return std::nullopt;
}

// An empty name removes the channel's entry and its line, or does nothing when the channel has
// none. Otherwise an existing entry's line is rewritten in its place (its own spacing is lost), or
// a new line is added at the end.
void ChannelNames::set(Kind kind, unsigned channel, std::string_view name) {
    if (channel < 1 || channel > 255)
        throw Error(Fault::Syntax, "bad channel " + std::to_string(channel) + ": expected 1..255");
    // found equal to entries_.size() means the channel has no entry.
    size_t found = entries_.size();
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].kind == kind && entries_[i].channel == channel) found = i;
    if (name.empty()) {
        if (found == entries_.size()) return;
        // The line goes; the lines and names after it move up by one.
        size_t line = line_of_[found];
        lines_.erase(lines_.begin() + std::ptrdiff_t(line));
        entries_.erase(entries_.begin() + std::ptrdiff_t(found));
        line_of_.erase(line_of_.begin() + std::ptrdiff_t(found));
        for (size_t &l : line_of_)
            if (l > line) --l;
        for (Line &l : lines_)
            if (l.entry && *l.entry > found) --*l.entry;
        return;
    }
    check_name(name, "");
    // The channel's own entry is skipped, so renaming a channel to its own name in another case
    // passes.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (i != found && equals_nocase(entries_[i].name, name))
            throw Error(Fault::Refused, "the name " + quoted(name) + " is taken: " +
                                            channel_text(entries_[i].kind, entries_[i].channel) + " has it");
    ChannelName entry{kind, channel, std::string(name)};
    if (found < entries_.size()) {
        lines_[line_of_[found]].text = line_text(entry);
        entries_[found] = std::move(entry);
    } else {
        line_of_.push_back(lines_.size());
        lines_.push_back({line_text(entry), entries_.size()});
        entries_.push_back(std::move(entry));
    }
}

// The first entry whose number is above the board's count for its kind throws, with the line given
// 1-based. A channel equal to the count passes, since channels start at 1.
void ChannelNames::check(const Capabilities &caps, const std::string &where) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        const ChannelName &e = entries_[i];
        unsigned count = caps.count(e.kind);
        if (e.channel <= count) continue;
        std::string here = at(where).empty() ? "line " + std::to_string(line_of_[i] + 1)
                                             : where + " line " + std::to_string(line_of_[i] + 1);
        throw Error(Fault::Refused, here + ": " + quoted(e.name) + " names " + channel_text(e.kind, e.channel) +
                                        ", but the board has " + std::to_string(count) + " " +
                                        std::string(kind_name(e.kind)) + " channels");
    }
}

std::vector<unsigned> channels_of_text(Kind kind, std::string_view text, const ChannelNames &names) {
    // Number-like text such as "3" goes to parse_channels. Other text must be a name of this kind
    // and gives that one channel.
    if (!is_channel_name(text)) return parse_channels(text);
    if (std::optional<unsigned> channel = names.channel_of(kind, text)) return {*channel};
    std::string known;
    for (const ChannelName &e : names.entries())
        if (e.kind == kind) known += (known.empty() ? "" : ", ") + quoted(e.name);
    throw Error(Fault::Syntax, "no " + std::string(kind_name(kind)) + " channel is named " + quoted(text) +
                                   (known.empty() ? ": no " + std::string(kind_name(kind)) + " channel has a name"
                                                  : ": the names are " + known));
}

}  // namespace tavlo::common
