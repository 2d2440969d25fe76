/*
 * Parses the simulated bus's settings text through one table, kSettings, whose rows pair a key
 * with a parser and, for card settings, a printer. parse_settings hands each item from
 * settings::for_each_setting to apply, which finds the row by key, runs its parser and sets the
 * row's bit in s.given. card_settings_text and first_difference walk the same table. The row order
 * therefore fixes the printed order, which difference is reported first, and each bit's meaning in
 * given.
 */
#include "sim/sim_settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "korvan.h"
#include "names.h"
#include "settings_text.h"

namespace korvan::sim {
namespace {

using settings::parse_uint_as;
using std::string_view;

// strtod needs a zero-terminated string, so the value is copied into buf; the 40-byte limit keeps
// it inside it. A trailing character ("25x"), an errno from strtod, NaN, infinity or a value
// outside lo..hi is rejected, and out is written only on success.
bool parse_real(string_view s, double lo, double hi, double &out) {
    if (s.empty() || s.size() > 40) return false;
    char buf[48];
    s.copy(buf, s.size());
    buf[s.size()] = '\0';
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(buf, &end);
    if (errno || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The -1 for a non-hex character is what parse_text tests to reject a bad escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// TEXT with %XX standing for the byte XX (commas must be written %2C).
bool parse_text(string_view s, std::string &out) {
    std::string t;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            t += s[i];
            continue;
        }
        // A '%' with fewer than two characters after it gets -1 here and fails, so "a%4" is
        // rejected. "%2C" gives 2*16+12 = 44, a comma.
        int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        t += char(hi * 16 + lo);
        // Skips the two hex digits; the loop's ++i then moves past the escape.
        i += 2;
    }
    // The limit counts decoded bytes, so "%41" is one byte, not three.
    if (t.size() > 255) return false;
    out = std::move(t);
    return true;
}

bool parse_op(string_view s, Op &op) {
    // Names are compared through op_name, so a fail= setting is written exactly as op_name prints
    // the operation.
    static const Op kOps[] = {Op::Open,  Op::Flush, Op::GetSlot, Op::SetSlot,
                              Op::Check, Op::Send,  Op::Receive, Op::ReceiveString};
    for (Op o : kOps) {
        if (s != op_name(o)) continue;
        op = o;
        return true;
    }
    return false;
}

// fail=OP[@N] or fail=cmd:0xNN[@N]; builds the canonical text.
bool parse_fault(string_view s, FaultRule &rule) {
    string_view what = s;
    size_t at = s.find('@');
    if (at != string_view::npos) {
        what = s.substr(0, at);
        // "@0" is rejected because nth 0 means every call; leaving out "@" asks for that.
        if (!parse_uint_as(s.substr(at + 1), rule.nth) || rule.nth == 0) return false;
    }
    char buf[64];
    // The command is parsed into a uint8_t. The canonical text prints it in hex, so "cmd:10"
    // becomes "fail=cmd:0x0A".
    if (what.substr(0, 4) == "cmd:") {
        if (!parse_uint_as(what.substr(4), rule.command)) return false;
        rule.by_command = true;
        std::snprintf(buf, sizeof buf, "fail=cmd:0x%02X", rule.command);
    } else {
        if (!parse_op(what, rule.op)) return false;
        std::snprintf(buf, sizeof buf, "fail=%s", op_name(rule.op));
    }
    rule.text = buf;
    // For example "fail=Send@3"; this text is what the injected-fault errors quote.
    if (rule.nth) rule.text += "@" + std::to_string(rule.nth);
    return true;
}

// Text of a setting's value that parse_text reads back: %XX for '%', ','
// and any byte that is not printable ASCII.
std::string escaped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        // Escapes '%' so it is not read back as an escape, and ',' so it does not split the item:
        // "50%" becomes "50%25".
        if (c == '%' || c == ',' || c < 0x20 || c > 0x7E) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string real_text(double v) {
    char buf[40];
    // 17 significant digits are enough for strtod to read back the same double, so drift= and
    // uptime= round-trip through card_settings_text.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// temp=CELSIUS: what the card's sensor reads, kept as the card's 0.01 K
// count; -273.15..382 so that it never reads as 0xFFFF (no reading).
bool parse_celsius(string_view s, uint16_t &centikelvin) {
    double c = 0;
    if (!parse_real(s, -273.15, 382.0, c)) return false;
    // 25 °C gives (25 + 273.15) * 100 = 29815. The top, 382 °C, gives 65515, still below 0xFFFF.
    centikelvin = uint16_t(std::lround((c + 273.15) * 100.0));
    return true;
}

// The count back as degrees Celsius with no more decimals than it needs
// ("25", "90.5", "-0.15"), which parse_celsius reads to the same count.
std::string celsius_text(uint16_t centikelvin) {
    // 29815 gives 2500 and prints "25". 27300 gives -15, so whole is 0 and frac is 15, printed
    // "-0.15".
    int hundredths = int(centikelvin) - 27315;
    int whole = std::abs(hundredths) / 100, frac = std::abs(hundredths) % 100;
    std::string t = (hundredths < 0 ? "-" : "") + std::to_string(whole);
    if (frac) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02d", frac);
        // A trailing zero is dropped: 28365 gives 1050, frac 50, buf "50", printed "10.5".
        t += "." + std::string(buf[1] == '0' ? std::string_view(buf, 1) : std::string_view(buf, 2));
    }
    return t;
}

std::string hex16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// slot=N, slot=N+M..., slot=none: the cards' slots, each once.
bool parse_slots(string_view v, SimSettings &s, const char *&reason) {
    // Clearing replaces the default slot 5, and a later slot= item replaces an earlier one rather
    // than adding to it.
    s.slots.clear();
    // No slots leaves has_card false and first_slot 0.
    if (v == "none") return true;
    for (;;) {
        size_t plus = v.find('+');
        uint8_t slot;
        // With no '+', substr(0, npos) takes the rest, so "5+7" yields 5 and then 7.
        if (!parse_uint_as(v.substr(0, plus), slot)) return false;
        if (std::find(s.slots.begin(), s.slots.end(), slot) != s.slots.end()) {
            // This overrides the row's range message, which would mislead here.
            reason = "slot lists a slot twice";
            return false;
        }
        s.slots.push_back(slot);
        if (plus == string_view::npos) return true;
        v.remove_prefix(plus + 1);
    }
}

// One row per setting: its key, its parser (false when the value is not
// understood; it may name a more precise reason), the reason given then,
// and for a card setting how it reads as a setting text (empty: left out).
struct Setting {
    const char *key;
    bool takes_value;  // freeze stands alone, every other setting may be key=value
    const char *bare;  // the value the key stands for alone; null: it needs one
    bool (*parse)(string_view value, SimSettings &s, const char *&reason);
    const char *reason;
    std::string (*text)(const SimSettings &s);  // null: not a card setting
};

using R = const char *&;

// A row's index is its bit in SimSettings::given, a uint32_t. Reordering rows changes the bits and
// the order of card_settings_text.
constexpr Setting kSettings[] = {
    {"freeze", false, "", [](string_view, SimSettings &s, R) { return s.card.frozen_clock = true; },
     "freeze takes no value", [](const SimSettings &s) { return std::string(s.card.frozen_clock ? "freeze" : ""); }},
    {"slot", true, nullptr, parse_slots, "slot must be 0..255 (decimal or 0x..) or none",
     [](const SimSettings &s) {
         std::string t;
         // Slots print in the order given, joined by '+', as parse_slots reads them.
         for (uint8_t slot : s.slots) t += (t.empty() ? "" : "+") + std::to_string(slot);
         return "slot=" + (t.empty() ? std::string("none") : t);
     }},
    {"analog", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_uint_as(v, s.card.analog_channels); },
     "channel count must be 0..255",
     [](const SimSettings &s) { return "analog=" + std::to_string(s.card.analog_channels); }},
    {"power", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_uint_as(v, s.card.power_channels); },
     "channel count must be 0..255",
     [](const SimSettings &s) { return "power=" + std::to_string(s.card.power_channels); }},
    {"digital", true, nullptr,
     [](string_view v, SimSettings &s, R) { return parse_uint_as(v, s.card.digital_channels); },
     "channel count must be 0..255",
     [](const SimSettings &s) { return "digital=" + std::to_string(s.card.digital_channels); }},
    {"na", true, nullptr,
     [](string_view v, SimSettings &s, R) {
         CardConfig &c = s.card;
         // Each na= item clears one reading, so the setting may be repeated to clear several.
         bool *reading = v == "5v" ? &c.has_5v : v == "3v" ? &c.has_3v : v == "temp" ? &c.has_temp : nullptr;
         if (reading) *reading = false;
         return reading != nullptr;
     },
     "na takes 5v, 3v or temp",
     [](const SimSettings &s) {
         std::string t;
         if (!s.card.has_5v) t += ",na=5v";
         if (!s.card.has_3v) t += ",na=3v";
         if (!s.card.has_temp) t += ",na=temp";
         // The leading comma is dropped, so several cleared readings print as "na=5v,na=temp".
         // Those are separate items when read back.
         return t.empty() ? t : t.substr(1);
     }},
    {"temp", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_celsius(v, s.card.temp_centikelvin); },
     "temp must be degrees Celsius, -273.15..382",
     [](const SimSettings &s) { return "temp=" + celsius_text(s.card.temp_centikelvin); }},
    {"drift", true, nullptr,
     [](string_view v, SimSettings &s, R) { return parse_real(v, -999999.0, 1000000.0, s.card.drift_ppm); },
     "drift must be a number of ppm, -999999..1000000",
     [](const SimSettings &s) { return "drift=" + real_text(s.card.drift_ppm); }},
    {"uptime", true, nullptr,
     [](string_view v, SimSettings &s, R) { return parse_real(v, 0.0, 4294967295.0, s.card.uptime_start); },
     "uptime must be seconds, 0..4294967295",
     [](const SimSettings &s) { return "uptime=" + real_text(s.card.uptime_start); }},
    {"id", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_text(v, s.card.product_id); },
     "id must be text of up to 255 bytes, %XX for a byte",
     [](const SimSettings &s) { return "id=" + escaped(s.card.product_id); }},
    {"date", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_text(v, s.card.firmware_date); },
     "date must be text of up to 255 bytes, %XX for a byte",
     [](const SimSettings &s) { return "date=" + escaped(s.card.firmware_date); }},
    {"prodno", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_uint_as(v, s.card.product_number); },
     "prodno must be 0..4294967295",
     [](const SimSettings &s) { return "prodno=" + std::to_string(s.card.product_number); }},
    {"fwver", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_uint_as(v, s.card.firmware_version); },
     "fwver must be 0..0xFFFF", [](const SimSettings &s) { return "fwver=" + hex16(s.card.firmware_version); }},
    {"version", true, nullptr, [](string_view v, SimSettings &s, R) { return parse_uint_as(v, s.version); },
     "version must be 0..0xFFFF", [](const SimSettings &s) { return "version=" + hex16(s.version); }},
    {"fail", true, nullptr,
     [](string_view v, SimSettings &s, R) {
         // Every fail= item appends a rule. The port checks them in order and the first that
         // matches decides the fault.
         FaultRule rule;
         if (!parse_fault(v, rule)) return false;
         s.faults.push_back(std::move(rule));
         return true;
     },
     "fail takes an operation (Open, Flush_LPT, GetSlot, SetSlot, Check, Send, Receive, ReceiveString) or "
     "cmd:0xNN, optionally @N with N from 1",
     nullptr},
    {"pull", true, nullptr,
     [](string_view v, SimSettings &s, R) {
         // "pull=10:5" pulls the cards after 10 exchanges and puts them back after 5 more. Without
         // ':' the whole value is A.
         size_t colon = v.find(':');
         s.pulled = true;
         s.put_back = colon != string_view::npos;
         return parse_uint_as(v.substr(0, colon), s.pull_after) &&
                (!s.put_back || parse_uint_as(v.substr(colon + 1), s.back_after));
     },
     "pull takes A or A:B exchanges", nullptr},
    {"shared", true, "default",
     [](string_view v, SimSettings &s, R) {
         // A bare "shared" arrives here as the row's bare value, "default".
         s.shared = true;
         s.name = std::string(v);
         return valid_bus_name(s.name);
     },
     "shared takes a bus name of 1 to 32 letters, digits, - and _", nullptr},
};

// The reason for a key the bus does not know: every key it does, so a slip
// ("slt=5") shows the right spelling.
const char *unknown_setting() {
    // Built once on first use. Being static, its c_str stays valid after return.
    static const std::string text = [] {
        std::string t = "unknown setting; the settings are";
        for (const Setting &setting : kSettings) t += std::string(&setting == kSettings ? " " : ", ") + setting.key;
        return t;
    }();
    return text.c_str();
}

// One setting; returns the reason when it is not understood.
const char *apply(string_view item, SimSettings &s) {
    // With no '=', key is the whole item.
    size_t eq = item.find('=');
    bool has_value = eq != string_view::npos;
    string_view key = item.substr(0, eq);
    for (const Setting &setting : kSettings) {
        if (key != setting.key) continue;
        // "freeze=1" gets freeze's own message.
        if (has_value && !setting.takes_value) return setting.reason;
        // A key that needs a value but stands alone is reported as unknown, which lists every key.
        if (!has_value && !setting.bare) return unknown_setting();
        const char *reason = setting.reason;
        // reason starts as the row's message; a parser such as parse_slots may point it at a more
        // precise one.
        if (!setting.parse(has_value ? item.substr(eq + 1) : string_view(setting.bare), s, reason)) return reason;
        // Only card settings set a bit, so first_difference compares only what the text named.
        if (setting.text) s.given |= 1u << (&setting - kSettings);
        return nullptr;
    }
    return unknown_setting();
}

}  // namespace

bool parse_settings(const std::string &text, SimSettings &out, Outcome &why) {
    // Parsing into a fresh record leaves out untouched on any failure, including the side effects
    // of a parser that fails partway.
    SimSettings s;
    auto take = [&](string_view item) { return apply(item, s); };
    if (!settings::for_each_setting(text, "simulated SLX bus", take, why)) return false;
    out = std::move(s);
    return true;
}

std::string card_settings_text(const SimSettings &s) {
    std::string text;
    for (const Setting &setting : kSettings) {
        if (!setting.text) continue;
        std::string item = setting.text(s);
        // Rows that print nothing (no freeze, every reading present) are left out rather than
        // written as empty items.
        if (!item.empty()) text += (text.empty() ? "" : ",") + item;
    }
    return text;
}

std::string first_difference(const SimSettings &mine, const SimSettings &bus) {
    for (const Setting &setting : kSettings) {
        // A card setting the caller did not write is not compared; the joining process takes the
        // bus's value for it.
        if (!setting.text || !(mine.given & (1u << (&setting - kSettings)))) continue;
        std::string held = setting.text(bus);
        if (setting.text(mine) == held) continue;
        // The bus's side is returned, as the bus holds it.
        if (!held.empty()) return held;
        // Only freeze and na can print empty, so an empty held text means the bus has the default
        // of one of those two.
        return setting.key == std::string_view("freeze") ? "a running clock (no freeze)"
                                                         : "every reading available (no na=)";
    }
    return "";
}

// The name ends up in the segment's file path (segment_path), so only these characters are
// allowed.
bool valid_bus_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace korvan::sim
