// SCPI program message parsing: command splitting, headers, parameters.
#include "parser.h"

#include "tavlo_common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavlo::scpi {
namespace {

// ASCII-only helpers: no byte outside A-Z, a-z and 0-9 counts as a letter or digit, and upper
// leaves every other byte unchanged, whatever the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = upper(c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

using common::equals_nocase;

// Shown in error details: printable and short.
std::string shown(std::string_view s) {
    // At most 40 bytes of the input, each byte outside printable ASCII shown as '?', with "..."
    // after a cut: a 50-byte parameter shows its first 40 bytes and "...".
    std::string out;
    for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (s.size() > 40) out += "...";
    return out;
}

}  // namespace

// The standard text for each listed code; any other code, such as an adapter's positive status,
// gets an empty text.
std::string_view standard_text(int code) {
    switch (code) {
    case 0: return "No error";
    case -101: return "Invalid character";
    case -102: return "Syntax error";
    case -104: return "Data type error";
    case -108: return "Parameter not allowed";
    case -109: return "Missing parameter";
    case -113: return "Undefined header";
    case -200: return "Execution error";
    case -203: return "Command protected";
    case -211: return "Trigger ignored";
    case -213: return "Init ignored";
    case -221: return "Settings conflict";
    case -222: return "Data out of range";
    case -223: return "Too much data";
    case -224: return "Illegal parameter value";
    case -241: return "Hardware missing";
    case -310: return "System error";
    case -350: return "Queue overflow";
    case -410: return "Query INTERRUPTED";
    default: return "";
    }
}

// Splits at each ';' outside quotes and parentheses: "LAB 'a;b',(@1);*OPC?" gives "LAB 'a;b',(@1)"
// and "*OPC?". The pieces are views into line. An empty line gives one empty piece, and a trailing
// ';' adds an empty last piece, which parse_command turns into no command.
std::vector<std::string_view> split_commands(std::string_view line) {
    std::vector<std::string_view> out;
    char quote_char = 0;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote_char) {
            if (c == quote_char) quote_char = 0;  // a doubled quote reopens at once
        } else if (c == '"' || c == '\'') {
            quote_char = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // A stray ')' is ignored here and reported when its own command is parsed, so the
            // other commands of the line still split.
            if (depth > 0) --depth;
        } else if (c == ';' && depth == 0) {
            out.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(line.substr(start));
    return out;
}

// Blank text gives no command; a malformed header or parameter throws a ScpiError. Nodes are
// uppercased, so "sour:volt? 1" gives nodes SOUR and VOLT, query set and one parameter "1".
std::optional<Command> parse_command(std::string_view text) {
    text = trim(text);
    if (text.empty()) return {};
    Command cmd;
    size_t i = 0;
    // A common command is a single node with its '*': "*idn?" gives "*IDN" and a query, and a lone
    // '*' is -102.
    if (text[0] == '*') {
        cmd.common = true;
        i = 1;
        while (i < text.size() && is_alpha(text[i])) ++i;
        if (i == 1) throw ScpiError{-102, "empty common command header"};
        cmd.nodes.push_back(upper(text.substr(0, i)));
    } else {
        if (text[0] == ':') {
            cmd.absolute = true;
            i = 1;
        }
        for (;;) {
            size_t start = i;
            if (i < text.size() && is_alpha(text[i])) {
                while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '_')) ++i;
            }
            // No node at this point: a character that cannot start one, as in "1VOLT", is -101; a
            // missing node, as in "VOLT::LEV" or after a trailing ':', is -102.
            if (i == start) {
                if (i < text.size() && !is_space(text[i]) && text[i] != ':' && text[i] != '?')
                    throw ScpiError{-101, "'" + shown(text.substr(i, 1)) + "' in header"};
                throw ScpiError{-102, "empty header node"};
            }
            // Twelve characters is the longest SCPI long form, so a longer node can match no
            // pattern and is reported as undefined, -113.
            if (i - start > 12)
                throw ScpiError{-113, "header node " + shown(text.substr(start, i - start)) + " too long"};
            cmd.nodes.push_back(upper(text.substr(start, i - start)));
            if (i < text.size() && text[i] == ':') {
                ++i;
                continue;
            }
            break;
        }
    }
    if (i < text.size() && text[i] == '?') {
        cmd.query = true;
        ++i;
    }
    // After the header and an optional '?', only whitespace may come before the parameters:
    // "VOLT#1" is -101 naming '#'.
    if (i < text.size() && !is_space(text[i])) throw ScpiError{-101, "'" + shown(text.substr(i, 1)) + "' in header"};
    std::string_view rest = trim(text.substr(i));
    if (!rest.empty()) {
        char quote_char = 0;
        int depth = 0;
        size_t start = 0;
        auto add = [&](std::string_view p) -> bool {
            p = trim(p);
            if (p.empty()) return false;
            cmd.params.push_back(p);
            return true;
        };
        // Commas split only outside quotes and parentheses, so "1,(@1,3)" gives two parameters;
        // each is trimmed, and an empty one, as in "1,,(@1)" or after a trailing ',', is -102.
        for (size_t k = 0; k < rest.size(); ++k) {
            char c = rest[k];
            if (quote_char) {
                if (c == quote_char) quote_char = 0;
            } else if (c == '"' || c == '\'') {
                quote_char = c;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (depth == 0) throw ScpiError{-102, "')' without '('"};
                --depth;
            } else if (c == ',' && depth == 0) {
                if (!add(rest.substr(start, k - start))) throw ScpiError{-102, "empty parameter"};
                start = k + 1;
            }
        }
        if (quote_char) throw ScpiError{-102, "string without its closing quote"};
        if (depth) throw ScpiError{-102, "'(' without ')'"};
        if (!add(rest.substr(start))) throw ScpiError{-102, "empty parameter"};
    }
    return cmd;
}

// Builds the nodes of a table pattern: "[SOURce:]ANALog:VOLTage[:LEVel]" gives four nodes with
// SOURce and LEVel optional. The long form is the node uppercased and the short form its capitals
// and any '*', so VOLTage gives VOLT and VOLTAGE.
Pattern::Pattern(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        bool optional = false;
        if (text[i] == '[') {
            optional = true;
            ++i;
        }
        // A ':' after '[' or between nodes is skipped before the name; a ':' before ']' is skipped
        // only inside an optional node.
        if (i < text.size() && text[i] == ':') ++i;
        size_t start = i;
        while (i < text.size() && (is_alpha(text[i]) || text[i] == '*')) ++i;
        std::string_view node = text.substr(start, i - start);
        if (i < text.size() && text[i] == ':' && optional) ++i;  // "[SOURce:]"
        if (i < text.size() && text[i] == ']') ++i;
        if (node.empty()) continue;
        Node n{"", upper(node), optional};
        for (char c : node)
            if (!(c >= 'a' && c <= 'z')) n.short_form += c;
        nodes_.push_back(std::move(n));
    }
}

bool Pattern::matches(const std::vector<std::string> &nodes) const { return match_from(0, nodes, 0); }

// Backtracking match: each pattern node is first tried against the next command node, and an
// optional one is then tried as absent. A command node must equal the short or long form exactly,
// so VOLTA matches neither. ANAL:VOLT against [SOURce:]ANALog:VOLTage[:LEVel] skips SOURce,
// matches two nodes and ends with LEVel absent.
bool Pattern::match_from(size_t p, const std::vector<std::string> &nodes, size_t n) const {
    // Success needs every pattern node used and every command node consumed, so extra trailing
    // nodes fail.
    if (p == nodes_.size()) return n == nodes.size();
    const Node &node = nodes_[p];
    if (n < nodes.size() && (nodes[n] == node.short_form || nodes[n] == node.long_form) &&
        match_from(p + 1, nodes, n + 1))
        return true;
    return node.optional && match_from(p + 1, nodes, n);
}

// MIN and MAX, short or long in any case, give value 0 with the special set, but only when
// allowed; otherwise they fail below as -104, as any word does.
Number parse_number(std::string_view text, Unit unit, bool min_max_allowed) {
    if (min_max_allowed) {
        if (equals_nocase(text, "MIN") || equals_nocase(text, "MINIMUM")) return {0, Number::Special::Min};
        if (equals_nocase(text, "MAX") || equals_nocase(text, "MAXIMUM")) return {0, Number::Special::Max};
    }
    // Text starting as a word, string, channel list or block is the wrong data type, -104, rather
    // than a malformed number.
    if (!text.empty() && (is_alpha(text[0]) || text[0] == '"' || text[0] == '\'' || text[0] == '(' || text[0] == '#'))
        throw ScpiError{-104, "'" + shown(text) + "' where a number belongs"};
    // Mantissa, optional exponent, then an optional suffix after optional spaces.
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // digits counts both sides of the point, so "5.", ".5" and "5" are numbers, while ".", "+" and
    // empty text are -102.
    size_t digits = 0;
    auto skip_digits = [&](size_t &at, size_t &count) {
        while (at < text.size() && is_digit(text[at])) {
            ++at;
            ++count;
        }
    };
    skip_digits(i, digits);
    if (i < text.size() && text[i] == '.') {
        ++i;
        skip_digits(i, digits);
    }
    if (digits == 0) throw ScpiError{-102, "'" + shown(text) + "' is not a number"};
    // An exponent is taken only with at least one digit; in "1E" the "E" is left as a suffix,
    // which no unit accepts.
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        size_t k = i + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        size_t exp_digits = 0;
        skip_digits(k, exp_digits);
        if (exp_digits) i = k;
    }
    std::string_view mantissa = text.substr(0, i);
    // std::from_chars takes a leading '-' but not a '+', hence the strip.
    if (!mantissa.empty() && mantissa[0] == '+') mantissa.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(mantissa.data(), mantissa.data() + mantissa.size(), value);
    // An exponent too large, such as "1E999", fails from_chars as out of range and is reported as
    // -222.
    if (ec != std::errc() || ptr != mantissa.data() + mantissa.size() || !std::isfinite(value))
        throw ScpiError{-222, "'" + shown(text) + "' is beyond any value"};
    // The suffix may follow spaces and take any case: "250 mA" on an ampere value gives 0.25,
    // while the wrong unit, or any unit on a Unit::None value, is -224.
    std::string_view suffix = trim(text.substr(i));
    if (!suffix.empty()) {
        std::string s = upper(suffix);
        if (unit == Unit::Volt && s == "V") {
        } else if (unit == Unit::Volt && s == "MV") {
            value /= 1000.0;
        } else if (unit == Unit::Ampere && s == "A") {
        } else if (unit == Unit::Ampere && s == "MA") {
            value /= 1000.0;
        } else {
            std::string takes = unit == Unit::Volt ? "V or MV" : unit == Unit::Ampere ? "A or MA" : "no unit";
            throw ScpiError{-224, "unit '" + shown(suffix) + "': this value takes " + takes};
        }
    }
    return {value, Number::Special::None};
}

// Numbers are rounded: "0.4" is false, "0.6" and "-1" are true. Words other than ON and OFF are
// -224, and other non-numbers fail in parse_number.
bool parse_bool(std::string_view text) {
    if (equals_nocase(text, "ON")) return true;
    if (equals_nocase(text, "OFF")) return false;
    if (!text.empty() && is_alpha(text[0])) throw ScpiError{-224, "'" + shown(text) + "': expected ON, OFF, 1 or 0"};
    return std::round(parse_number(text, Unit::None, false).value) != 0;
}

// Only the "(@" opening is checked, enough to tell a channel list from another parameter;
// parse_channel_list checks the rest.
bool looks_like_channel_list(std::string_view text) { return text.size() >= 2 && text[0] == '(' && text[1] == '@'; }

// Items split at commas, each one channel or a range first:last of up to six digits, so no number
// overflows. "(@1,3:5)" gives 1,3,4,5, and "(@4:2)" gives 4,3,2 as adding the unsigned form of -1
// steps down. "(@)" is -102.
std::vector<unsigned> parse_channel_list(std::string_view text) {
    auto bad = [&](const std::string &why) { return ScpiError{-102, "channel list '" + shown(text) + "': " + why}; };
    if (!looks_like_channel_list(text) || text.back() != ')') throw bad("expected (@1), (@1,3) or (@1:4)");
    std::string_view body = text.substr(2, text.size() - 3);
    auto number = [](std::string_view s, unsigned &out) {
        s = trim(s);
        if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), is_digit)) return false;
        out = 0;
        std::from_chars(s.data(), s.data() + s.size(), out);
        return true;
    };
    std::vector<unsigned> channels;
    size_t pos = 0;
    while (true) {
        size_t comma = body.find(',', pos);
        std::string_view item =
            body.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        size_t colon = item.find(':');
        unsigned first = 0, last = 0;
        if (colon == std::string_view::npos) {
            if (!number(item, first)) throw bad("'" + shown(trim(item)) + "' is not a channel number");
            last = first;
        } else if (!number(item.substr(0, colon), first) || !number(item.substr(colon + 1), last)) {
            throw bad("'" + shown(trim(item)) + "' is not a range");
        }
        for (unsigned n = first;; n += (last >= first ? 1 : -1)) {
            // The cap is checked before each channel is added, so "(@1:300)" is -222 on reaching
            // the 257th.
            if (channels.size() >= 256) throw ScpiError{-222, "more than 256 channels in a list"};
            // Each channel once: a list cannot make one command cost more than one pass over the board.
            if (std::find(channels.begin(), channels.end(), n) != channels.end())
                throw bad("channel " + std::to_string(n) + " is named twice");
            channels.push_back(n);
            if (n == last) break;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return channels;
}

// Doubles each '"' to make a SCPI string: a"b gives "a""b", and single quotes pass unchanged.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace tavlo::scpi
