// The query string of /api/journal, parameter by parameter.
#include "journal_query.h"

#include "tavlo_common/error.h"
#include "tavlo_common/options.h"
#include "tavlo_journal/journal_text.h"

#include <limits>
#include <optional>
#include <string>

namespace tavlo::web {
namespace {

using common::Error;
using common::Fault;

// The value of one hex digit in either case, or -1 for any other character.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must exist: "a%2Fb" gives "a/b", while "%2" at the end or "%zz" throws.
            // A bad first digit makes lo -1 without reading the second.
            int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1, lo = hi >= 0 ? hex(s[i + 2]) : -1;
            if (lo < 0) throw Error(Fault::Syntax, "a query string with a bad %-escape");
            // A decoded byte may be anything, a NUL included.
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Accepts 0 up to the largest int64_t; anything else throws, naming the parameter.
int64_t id_of(const std::string &name, const std::string &value) {
    if (auto v = common::integer_within(value, 0, std::numeric_limits<int64_t>::max())) return int64_t(*v);
    throw Error(Fault::Syntax, "bad " + name + " \"" + value + "\": expected an entry's id");
}

}  // namespace

// target is the whole request target; without '?' the default filter is returned. Names and values
// are decoded before they are compared, so "%6Cimit" counts as limit. A repeated channel adds
// another filter, while any other repeated name keeps its last value.
journal::Filter decode_journal_query(std::string_view target, double now) {
    journal::Filter f;
    size_t q = target.find('?');
    if (q == std::string_view::npos) return f;
    std::string_view rest = target.substr(q + 1);
    std::optional<std::string> order;
    bool after_given = false;
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string name = decoded(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1));
        if (name == "since") {
            f.since = journal::parse_time(value, now, "since");
        } else if (name == "until") {
            f.until = journal::parse_time(value, now, "until");
        } else if (name == "channel") {
            f.channels.push_back(journal::parse_channel_filter(value));
        } else if (name == "limit") {
            auto v = common::integer_within(value, 1, journal::kMaxPage);
            if (!v)
                throw Error(Fault::Syntax, "bad limit \"" + value + "\": expected 1 to " +
                                               std::to_string(journal::kMaxPage) + " entries");
            f.limit = size_t(*v);
        } else if (name == "after") {
            f.after_id = id_of(name, value);
            after_given = true;
        } else if (name == "before") {
            f.before_id = id_of(name, value);
        } else if (name == "order") {
            if (value != "newest" && value != "oldest")
                throw Error(Fault::Syntax, "bad order \"" + value + "\": expected newest or oldest");
            order = value;
        } else {
            throw Error(Fault::Syntax, "unknown parameter \"" + name +
                                           "\": expected since, until, channel, limit, order, after or before");
        }
    }
    // order left out means oldest first, since nullopt never equals "newest".
    f.newest_first = order == "newest";
    // The cursor check comes after the loop, so order may come after after or before in the query.
    if (f.newest_first && after_given) throw Error(Fault::Syntax, "after pages order=oldest; use before");
    if (!f.newest_first && f.before_id) throw Error(Fault::Syntax, "before pages order=newest; use after");
    return f;
}

}  // namespace tavlo::web
