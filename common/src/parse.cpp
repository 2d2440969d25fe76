// Parsing of channel lists, values, states, slots and settings.
#include "tavlo_common/parse.h"

#include "tavlo_common/error.h"
#include "tavlo_common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tavlo::common {
namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// [[noreturn]] lets callers end on a call to it with no return after it, as parse_state and
// parse_value do.
[[noreturn]] void syntax(const std::string &text) { throw Error(Fault::Syntax, text); }

// Empty text is refused here. So are signs, spaces and prefixes, since every character must be a
// digit of the base. Any base other than 2 or 10 is taken as 16.
bool all_digits(std::string_view s, int base) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [base](char c) {
        if (base == 2) return c == '0' || c == '1';
        if (base == 10) return c >= '0' && c <= '9';
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Whole text as an unsigned number in base; false on anything else or overflow.
bool to_unsigned(std::string_view s, int base, unsigned long &out) {
    if (!all_digits(s, base)) return false;
    // from_chars reports result_out_of_range past the range of unsigned long, so overflow fails
    // through ec. The end check makes sure the whole text was read.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size();
}

// s is one item and whole is the full list, quoted in messages. Accepts 1..255: "0" is refused as
// numbered from 1, "256" as no channel 256, and "" as an empty item.
unsigned channel_number(std::string_view s, std::string_view whole) {
    unsigned long n = 0;
    if (!to_unsigned(s, 10, n))
        syntax("bad channel list " + quoted(whole) + ": " +
               (s.empty() ? "empty item" : quoted(s) + " is not a channel number"));
    if (n == 0) syntax("bad channel list " + quoted(whole) + ": channels are numbered from 1");
    if (n > 255) syntax("bad channel list " + quoted(whole) + ": no channel " + std::string(s));
    return unsigned(n);
}

}  // namespace

// Items are split on commas; each is a number or a first-last range. A repeated channel is
// dropped, and the list keeps the order of first appearance, not sorted order: "3,1-3" gives 3, 1,
// 2.
std::vector<unsigned> parse_channels(std::string_view text) {
    std::vector<unsigned> out;
    auto add = [&out](unsigned n) {
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    };
    if (text.empty()) syntax("empty channel list");
    size_t pos = 0;
    // The loop stops only by the break below, so a trailing comma yields an empty last item: "1,"
    // is refused as an empty item.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view item =
            text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        // Only the first dash splits. "1-2-3" fails on "2-3", and "-1" fails on its empty first
        // half.
        size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            add(channel_number(item, text));
        } else {
            unsigned first = channel_number(item.substr(0, dash), text);
            unsigned last = channel_number(item.substr(dash + 1), text);
            if (last < first)
                syntax("bad channel list " + quoted(text) + ": range " + quoted(item) + " runs backwards");
            // last is at most 255, so n cannot wrap.
            for (unsigned n = first; n <= last; ++n) add(n);
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Parses a number, then its unit or its unit with a lowercase m prefix for thousandths. Example:
// "1500mV" splits into number "1500" and suffix "mV", giving 1.5.
double parse_value(std::string_view text, Unit unit) {
    std::string_view what = unit == Unit::Ampere ? "a current" : "a voltage";
    std::string_view symbol = unit_symbol(unit);
    // The number is the longest leading part of digits, sign, point and
    // exponent; what follows must be the unit.
    std::string_view number = text;
    // from_chars takes no leading '+', so it is stripped here.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    size_t end = 0;
    while (end < number.size()) {
        char c = number[end];
        // A sign counts only first or right after an exponent letter. An e counts only before a
        // digit or sign, so "2.5e-3V" splits as "2.5e-3" and "V", while "5e" leaves "e" as the
        // suffix.
        bool exp_sign = (c == '-' || c == '+') && end > 0 && (number[end - 1] == 'e' || number[end - 1] == 'E');
        bool exp = (c == 'e' || c == 'E') && end > 0 && end + 1 < number.size() &&
                   (std::isdigit(static_cast<unsigned char>(number[end + 1])) || number[end + 1] == '-' ||
                    number[end + 1] == '+');
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || (c == '-' && end == 0) || exp_sign || exp)
            ++end;
        else
            break;
    }
    std::string_view suffix = number.substr(end);
    number = number.substr(0, end);
    double value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too small for a double ("1e-400") is 0; one too large stays refused.
    if (ec == std::errc::result_out_of_range && ptr == number.data() + number.size()) {
        // On out of range, strtod gives HUGE_VAL for overflow or a value near zero for underflow;
        // the magnitude test below tells them apart.
        double near = std::strtod(std::string(number).c_str(), nullptr);  // HUGE_VAL, or the tiny one
        if (std::fabs(near) < 1) {
            value = 0;
            ec = std::errc();
        }
    }
    // An empty number ("V" alone) is refused, and so is a partly read one: "1.2.3" stops at the
    // second point.
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size() || !std::isfinite(value))
        syntax("bad value " + quoted(text) + ": expected " + std::string(what) + " such as 1.5, 1.5" +
               std::string(symbol) + " or 1500m" + std::string(symbol));
    // The unit match ignores case, so "1.5v" is accepted.
    if (suffix.empty() || equals_nocase(suffix, symbol)) return value;
    // Only a lowercase m is a prefix: "1500MV" is refused as a bad unit.
    if (suffix.size() == symbol.size() + 1 && suffix[0] == 'm' && equals_nocase(suffix.substr(1), symbol))
        return value / 1000.0;
    // "1,5": a decimal comma, as many locales write numbers, is the likely slip.
    if (suffix.size() > 1 && suffix[0] == ',' && std::isdigit(static_cast<unsigned char>(suffix[1])))
        syntax("bad value " + quoted(text) + ": a decimal comma? write the number with a point, such as " +
               std::string(number) + "." + std::string(suffix.substr(1)));
    syntax("bad unit in " + quoted(text) + ": " + std::string(what) + " takes " + std::string(symbol) + " or m" +
           std::string(symbol));
}

bool parse_state(std::string_view text) {
    // on and off match in any case, but 1 and 0 only exactly.
    if (equals_nocase(text, "on") || text == "1") return true;
    if (equals_nocase(text, "off") || text == "0") return false;
    syntax("bad state " + quoted(text) + ": expected on, off, 1 or 0");
}

// Accepted forms are 0x7B, 7Bh, 1111011b and plain decimal, each giving 123. The prefix and suffix
// forms are tried before decimal.
uint8_t parse_slot(std::string_view text) {
    unsigned long n = 0;
    bool ok = false;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        ok = to_unsigned(text.substr(2), 16, n);
    else if (!text.empty() && (text.back() == 'h' || text.back() == 'H'))
        ok = to_unsigned(text.substr(0, text.size() - 1), 16, n);
    else if (!text.empty() && (text.back() == 'b' || text.back() == 'B'))
        ok = to_unsigned(text.substr(0, text.size() - 1), 2, n);
    else
        ok = to_unsigned(text, 10, n);
    if (!ok) syntax("bad slot " + quoted(text) + ": expected 0..255 as 123, 7Bh, 0x7B or 1111011b");
    // The range check comes after parsing, so "0x100" is read as 256 and then refused.
    if (n > 255) syntax("bad slot " + quoted(text) + ": slots are 0..255");
    return uint8_t(n);
}

// Each item is NAME=VALUE or a bare on/off. Bare "on" and "on=on" both name the quantity "on", so
// giving both is refused as twice. Names must match the kind's table exactly, so "Volt=1" is
// unknown.
std::vector<Setting> parse_settings(Kind kind, const std::vector<std::string_view> &items) {
    std::vector<Setting> out;
    for (std::string_view item : items) {
        size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq), value;
        if (eq != std::string_view::npos) {
            value = item.substr(eq + 1);
        } else if (equals_nocase(item, "on") || equals_nocase(item, "off")) {
            name = "on";  // "on" and "off" alone switch the output, as on=on and on=off do
            value = item;
        } else {
            syntax("bad setting " + quoted(item) + ": expected NAME=VALUE, on or off");
        }
        const Quantity *q = find_quantity(kind, name);
        if (!q) {
            std::string names;
            for (const Quantity &k : quantities(kind)) names += (names.empty() ? "" : ", ") + std::string(k.name);
            syntax("unknown " + std::string(kind_name(kind)) + " quantity " + quoted(name) + ": expected " + names);
        }
        for (const Setting &s : out)
            if (s.quantity == q) syntax(std::string(name) + " given twice");
        // State quantities are stored as 1.0 or 0.0; the others are parsed in their unit.
        out.push_back({q, q->unit == Unit::State ? (parse_state(value) ? 1.0 : 0.0) : parse_value(value, q->unit)});
    }
    // An empty item list is refused only here, after the loop.
    if (out.empty()) syntax("no setting given: expected NAME=VALUE, on or off");
    return out;
}

}  // namespace tavlo::common
