// The journal's entries and filters as text, CSV and JSON.
#include "tavlo_journal/journal_text.h"

#include "tavlo_common/error.h"
#include "tavlo_common/parse.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavlo::journal {
namespace {

using common::Error;
using common::Fault;

[[noreturn]] void bad_time(std::string_view text, std::string_view what) {
    throw Error(Fault::Syntax, "bad " + std::string(what) + " \"" + std::string(text) +
                                   "\": expected a time such as 2026-12-13T09:12:00Z, 2026-12-13 09:12, 10m, 2h, "
                                   "7d, now or @UNIXSECONDS");
}

// Digits at s[at..at+n): their value, or -1.
int digits(std::string_view s, size_t at, size_t n) {
    // Returns -1 when the span runs past the end or holds a non-digit, so callers can read fields
    // before checking the length and reject on a negative result. For example, digits("2026-12",
    // 5, 2) gives 12, and digits("2026-1", 5, 2) gives -1.
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Accepts YYYY-MM-DD, optionally followed by 'T' or a space and HH:MM[:SS[.fraction]], then an
// optional zone of "Z" or ±HH:MM. The field reads come before the size and separator tests, which
// is safe only because digits() checks bounds.
std::optional<double> calendar_time(std::string_view s) {
    int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    if (year < 1970 || s.size() < 10 || s[4] != '-' || s[7] != '-' || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    int hour = 0, minute = 0;
    double second = 0;
    size_t at = 10;
    // The time part is optional. For "2026-12-13 09:12", at=10 is the space, hour is read at 11,
    // the colon sits at 13 and minute at 14, and at ends up at 16.
    if (at < s.size() && (s[at] == 'T' || s[at] == ' ')) {
        hour = digits(s, at + 1, 2);
        minute = digits(s, at + 4, 2);
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || s.size() < at + 6 || s[at + 3] != ':')
            return std::nullopt;
        at += 6;
        if (at < s.size() && s[at] == ':') {
            int whole = digits(s, at + 1, 2);
            // Seconds may be 60 to allow a leap second.
            if (whole < 0 || whole > 60) return std::nullopt;
            second = whole;
            at += 3;
            // Each fraction digit adds its place value, so ".25" gives 0.2 + 0.05. A '.' with no
            // digits after it is rejected.
            if (at < s.size() && s[at] == '.') {
                double scale = 0.1;
                ++at;
                size_t start = at;
                for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10)
                    second += (s[at] - '0') * scale;
                if (at == start) return std::nullopt;
            }
        }
    }
    // tm_sec stays 0; the seconds, fraction included, are added to the converted result as a
    // double.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    std::string_view zone = s.substr(at);
    // Without a zone, the time is local and goes through mktime, which returns -1 when it cannot
    // convert.
    if (zone.empty()) {
        tm.tm_isdst = -1;  // this computer's zone, summer time as it was on that day
        std::time_t local = std::mktime(&tm);
        if (local == std::time_t(-1)) return std::nullopt;
        return double(local) + second;
    }
    // timegm reads the fields as UTC. A zone must be exactly six characters, such as "+02:00",
    // with hours up to 14; "+0200" is rejected.
    double utc = double(timegm(&tm)) + second;
    if (zone == "Z") return utc;
    int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || zh < 0 || zh > 14 || zm < 0 ||
        zm > 59)
        return std::nullopt;
    double offset = zh * 3600.0 + zm * 60.0;
    // A positive offset means the local clock is ahead of UTC, so it is subtracted: 09:12+02:00 is
    // 07:12 UTC.
    return zone[0] == '+' ? utc - offset : utc + offset;
}

// Formats by quantity name first: "on" and "watchdog" become on/off. Then power current is shown
// in amps to 3 decimals, any other value with a kind in volts to 2 decimals, and a value without a
// kind plainly with %g.
std::string unit_value(double v, std::string_view quantity, std::string_view kind) {
    char buf[48];
    if (quantity == "on" || quantity == "watchdog") return v != 0 ? "on" : "off";
    if (quantity == "watchdog_delay") {
        std::snprintf(buf, sizeof buf, "%g s", v);
    } else if (quantity == "temperature_limit") {
        std::snprintf(buf, sizeof buf, "%.1f C", v);
    } else if (kind == "power" && (quantity == "curr" || quantity == "currmax")) {
        std::snprintf(buf, sizeof buf, "%.3f A", v);
    } else if (!kind.empty()) {
        std::snprintf(buf, sizeof buf, "%.2f V", v);
    } else {
        std::snprintf(buf, sizeof buf, "%g", v);
    }
    return buf;
}

std::string shown(const std::optional<double> &v, const Entry &e) {
    // A missing temperature_limit reads as "off"; any other missing value reads as "?".
    if (!v) return e.quantity == "temperature_limit" ? "off" : "?";
    return unit_value(*v, e.quantity, e.kind);
}

// Quotes a field only when it contains a comma, a quote, a CR or an LF, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_field(const std::string &s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string number(const std::optional<double> &v) {
    // A missing number leaves its CSV cell empty; %.10g keeps ten significant digits.
    if (!v) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", *v);
    return buf;
}

// An absent key and a JSON null both give nullopt. A present value of the wrong type makes get<T>
// throw a json exception, which the page and filter readers turn into an Error.
template <class T> std::optional<T> optional_of(const nlohmann::json &doc, const char *key) {
    if (!doc.contains(key) || doc[key].is_null()) return std::nullopt;
    return doc[key].get<T>();
}

}  // namespace

// Tries the forms in order: "now", "@seconds" (finite, non-negative, with the whole rest consumed
// by strtod), a calendar time, then a span before now. Anything else throws through bad_time.
double parse_time(std::string_view text, double now, std::string_view what) {
    if (text == "now") return now;
    if (!text.empty() && text[0] == '@') {
        std::string rest(text.substr(1));
        char *end = nullptr;
        double v = std::strtod(rest.c_str(), &end);
        if (rest.empty() || *end != '\0' || !std::isfinite(v) || v < 0) bad_time(text, what);
        return v;
    }
    if (auto t = calendar_time(text)) return *t;
    // A span before now: "10m", "-10m".
    std::string_view span = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
    // A span is a number starting with a digit followed by s, m, h or d, and a leading '-' changes
    // nothing. With now=1000, "10m" gives 1000-600=400. A span that would reach before 0 is
    // rejected.
    if (span.size() >= 2) {
        double scale = 0;
        switch (span.back()) {
        case 's': scale = 1; break;
        case 'm': scale = 60; break;
        case 'h': scale = 3600; break;
        case 'd': scale = 86400; break;
        default: break;
        }
        std::string n(span.substr(0, span.size() - 1));
        char *end = nullptr;
        double v = std::strtod(n.c_str(), &end);
        if (scale > 0 && !n.empty() && n[0] >= '0' && n[0] <= '9' && *end == '\0' && std::isfinite(v) &&
            v * scale <= now)
            return now - v * scale;
    }
    bad_time(text, what);
}

// Splits into whole seconds and rounded milliseconds. The floor keeps ms non-negative even for
// negative t. A fraction that rounds up to 1000 carries over: t=5.9996 gives ms=1000, which
// becomes second 6, ms 0.
std::string iso_time(double t) {
    double whole = std::floor(t);
    auto secs = std::time_t(whole);
    int ms = int(std::lround((t - whole) * 1000));
    if (ms == 1000) {
        ++secs;
        ms = 0;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// Takes "KIND" or "KIND:CHANNELS". Without a colon, substr(0, npos) is the whole text and the
// channel list stays empty.
ChannelFilter parse_channel_filter(std::string_view text) {
    size_t colon = text.find(':');
    std::string_view kind = text.substr(0, colon);
    auto k = common::parse_kind(kind);
    if (!k)
        throw Error(Fault::Syntax, "unknown kind \"" + std::string(kind) + "\" in channel \"" + std::string(text) +
                                       "\": expected analog, power or digital");
    ChannelFilter f{*k, {}};
    if (colon != std::string_view::npos) f.channels = common::parse_channels(text.substr(colon + 1));
    return f;
}

// Reads a word sequence in which each kind word starts a new filter and every other word adds
// channels to the latest one. ["analog","1","2","power"] gives analog {1,2} and power {}. A
// channel word before any kind is an error.
std::vector<ChannelFilter> parse_channel_words(const std::vector<std::string> &words) {
    std::vector<ChannelFilter> out;
    for (const std::string &w : words) {
        if (auto k = common::parse_kind(w)) {
            out.push_back({*k, {}});
            continue;
        }
        if (out.empty())
            throw Error(Fault::Syntax, "channel \"" + w + "\" before its kind: expected --channel KIND [CHANNELS] ...");
        for (unsigned ch : common::parse_channels(w)) out.back().channels.push_back(ch);
    }
    return out;
}

// Builds the front end, then the client and link only when present.
std::string who_text(const Entry &e) {
    std::string s = e.front_end;
    if (!e.client.empty()) s += " " + e.client;
    if (e.link) s += " link " + std::to_string(*e.link);
    return s;
}

// The event name is left out when it is "change". Kind, channel, quantity with before -> after,
// and detail follow. For a power channel 2 curr change from 0.5 to 1, the result is "power 2 curr
// 0.500 A -> 1.000 A".
std::string what_text(const Entry &e) {
    std::string s;
    if (e.event != "change") s = e.event;
    if (!e.kind.empty()) s += (s.empty() ? "" : " ") + e.kind + (e.channel ? " " + std::to_string(*e.channel) : "");
    if (!e.quantity.empty()) {
        s += (s.empty() ? "" : " ") + e.quantity;
        s += " " + shown(e.before, e) + " -> " + shown(e.after, e);
    }
    if (!e.detail.empty()) s += (s.empty() ? "" : ": ") + e.detail;
    return s;
}

// Writes empty kind and quantity as null, which page_from_json turns back into "". Both time_utc
// and t are written, but only t is read back.
nlohmann::ordered_json entry_json(const Entry &e) {
    auto opt = [](const auto &v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    return {{"id", e.id},
            {"time_utc", iso_time(e.t)},
            {"t", e.t},
            {"event", e.event},
            {"who", {{"front_end", e.front_end}, {"client", e.client}, {"link", opt(e.link)}}},
            {"slot", opt(e.slot)},
            {"kind", e.kind.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.kind)},
            {"channel", opt(e.channel)},
            {"quantity", e.quantity.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.quantity)},
            {"before", opt(e.before)},
            {"after", opt(e.after)},
            {"detail", e.detail}};
}

nlohmann::ordered_json page_json(const Page &page) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const Entry &e : page.entries) entries.push_back(entry_json(e));
    return {{"entries", std::move(entries)}, {"more", page.more}};
}

// id, t, event, who.front_end, who.client and detail are required; at() throws on a missing one.
// Every json exception, including type mismatches, becomes Fault::Failed.
Page page_from_json(const nlohmann::json &doc) {
    try {
        Page page;
        page.more = doc.at("more").get<bool>();
        for (const auto &j : doc.at("entries")) {
            Entry e;
            e.id = j.at("id").get<int64_t>();
            e.t = j.at("t").get<double>();
            e.event = j.at("event").get<std::string>();
            const auto &who = j.at("who");
            e.front_end = who.at("front_end").get<std::string>();
            e.client = who.at("client").get<std::string>();
            e.link = optional_of<int64_t>(who, "link");
            e.slot = optional_of<int>(j, "slot");
            e.kind = optional_of<std::string>(j, "kind").value_or("");
            e.channel = optional_of<int>(j, "channel");
            e.quantity = optional_of<std::string>(j, "quantity").value_or("");
            e.before = optional_of<double>(j, "before");
            e.after = optional_of<double>(j, "after");
            e.detail = j.at("detail").get<std::string>();
            page.entries.push_back(std::move(e));
        }
        return page;
    } catch (const nlohmann::json::exception &e) {
        throw Error(Fault::Failed, std::string("a journal page that makes no sense: ") + e.what());
    }
}

// The column order must match csv_row field for field.
std::string csv_header() {
    return "id,time_utc,event,front_end,client,link,slot,kind,channel,quantity,before,after,detail\n";
}

std::string csv_row(const Entry &e) {
    // Missing integers leave the cell empty, like number() does for doubles.
    auto integer = [](const auto &v) { return v ? std::to_string(*v) : std::string(); };
    return std::to_string(e.id) + "," + iso_time(e.t) + "," + csv_field(e.event) + "," + csv_field(e.front_end) +
           "," + csv_field(e.client) + "," + integer(e.link) + "," + integer(e.slot) + "," + csv_field(e.kind) + "," +
           integer(e.channel) + "," + csv_field(e.quantity) + "," + number(e.before) + "," + number(e.after) + "," +
           csv_field(e.detail) + "\n";
}

// Fields are separated by two spaces and end with a newline.
std::string plain_line(const Entry &e) { return iso_time(e.t) + "  " + who_text(e) + "  " + what_text(e) + "\n"; }

nlohmann::json filter_json(const Filter &f) {
    nlohmann::json channels = nlohmann::json::array();
    for (const ChannelFilter &c : f.channels)
        channels.push_back({{"kind", std::string(common::kind_name(c.kind))}, {"channels", c.channels}});
    // after, newest and limit are always written; since, until and before only when set.
    nlohmann::json doc{{"channels", channels}, {"after", f.after_id}, {"newest", f.newest_first}, {"limit", f.limit}};
    if (f.since) doc["since"] = *f.since;
    if (f.until) doc["until"] = *f.until;
    if (f.before_id) doc["before"] = *f.before_id;
    return doc;
}

// Missing keys take defaults (after 0, newest false, limit 100, no channels). value() on a
// non-object or a wrong-typed key throws a json exception, reported as Syntax. An unknown kind is
// an Error rather than a json exception, so it passes through the catch unchanged.
Filter filter_from_json(const nlohmann::json &doc) {
    try {
        Filter f;
        f.since = optional_of<double>(doc, "since");
        f.until = optional_of<double>(doc, "until");
        f.before_id = optional_of<int64_t>(doc, "before");
        f.after_id = doc.value("after", int64_t(0));
        f.newest_first = doc.value("newest", false);
        f.limit = doc.value("limit", size_t(100));
        for (const auto &c : doc.value("channels", nlohmann::json::array())) {
            std::string kind = c.at("kind").get<std::string>();
            auto k = common::parse_kind(kind);
            if (!k) throw Error(Fault::Syntax, "unknown kind \"" + kind + "\" in a journal filter");
            f.channels.push_back({*k, c.value("channels", std::vector<unsigned>{})});
        }
        return f;
    } catch (const nlohmann::json::exception &e) {
        throw Error(Fault::Syntax, std::string("a journal filter that makes no sense: ") + e.what());
    }
}

}  // namespace tavlo::journal
