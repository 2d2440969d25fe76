#include "sim/sim_settings.h"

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
        int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        t += char(hi * 16 + lo);
        i += 2;
    }
    if (t.size() > 255) return false;
    out = std::move(t);
    return true;
}

bool parse_op(string_view s, Op &op) {
    static const Op kOps[] = {Op::Open, Op::Flush, Op::GetSlot, Op::SetSlot,
                              Op::Check, Op::Send, Op::Receive, Op::ReceiveString};
    for (Op o : kOps)
        if (s == op_name(o)) return op = o, true;
    return false;
}

// fail=OP[@N] or fail=cmd:0xNN[@N]; builds the canonical text.
bool parse_fault(string_view s, FaultRule &rule) {
    string_view what = s;
    size_t at = s.find('@');
    if (at != string_view::npos) {
        what = s.substr(0, at);
        if (!parse_uint_as(s.substr(at + 1), rule.nth) || rule.nth == 0) return false;
    }
    char buf[64];
    if (what.substr(0, 4) == "cmd:") {
        if (!parse_uint_as(what.substr(4), rule.command)) return false;
        rule.by_command = true;
        std::snprintf(buf, sizeof buf, "fail=cmd:0x%02X", rule.command);
    } else {
        if (!parse_op(what, rule.op)) return false;
        std::snprintf(buf, sizeof buf, "fail=%s", op_name(rule.op));
    }
    rule.text = buf;
    if (rule.nth) rule.text += "@" + std::to_string(rule.nth);
    return true;
}

// One row per setting: its key, its parser (false when the value is not
// understood) and the reason given then.
struct Setting {
    const char *key;
    bool takes_value;  // freeze stands alone, every other setting is key=value
    bool (*parse)(string_view value, SimSettings &s);
    const char *reason;
};

constexpr Setting kSettings[] = {
    {"freeze", false, [](string_view, SimSettings &s) { return s.card.frozen_clock = true; }, "freeze takes no value"},
    {"slot", true,
     [](string_view v, SimSettings &s) {
         s.has_card = v != "none";
         return !s.has_card || parse_uint_as(v, s.slot);
     },
     "slot must be 0..255 (decimal or 0x..) or none"},
    {"analog", true, [](string_view v, SimSettings &s) { return parse_uint_as(v, s.card.analog_channels); },
     "channel count must be 0..255"},
    {"power", true, [](string_view v, SimSettings &s) { return parse_uint_as(v, s.card.power_channels); },
     "channel count must be 0..255"},
    {"digital", true, [](string_view v, SimSettings &s) { return parse_uint_as(v, s.card.digital_channels); },
     "channel count must be 0..255"},
    {"na", true,
     [](string_view v, SimSettings &s) {
         CardConfig &c = s.card;
         bool *reading = v == "5v" ? &c.has_5v : v == "3v" ? &c.has_3v : v == "temp" ? &c.has_temp : nullptr;
         if (reading) *reading = false;
         return reading != nullptr;
     },
     "na takes 5v, 3v or temp"},
    {"drift", true, [](string_view v, SimSettings &s) { return parse_real(v, -999999.0, 1000000.0, s.card.drift_ppm); },
     "drift must be a number of ppm, -999999..1000000"},
    {"uptime", true, [](string_view v, SimSettings &s) { return parse_real(v, 0.0, 4294967295.0, s.card.uptime_start); },
     "uptime must be seconds, 0..4294967295"},
    {"id", true, [](string_view v, SimSettings &s) { return parse_text(v, s.card.product_id); },
     "id must be text of up to 255 bytes, %XX for a byte"},
    {"date", true, [](string_view v, SimSettings &s) { return parse_text(v, s.card.firmware_date); },
     "date must be text of up to 255 bytes, %XX for a byte"},
    {"prodno", true, [](string_view v, SimSettings &s) { return parse_uint_as(v, s.card.product_number); },
     "prodno must be 0..4294967295"},
    {"fwver", true, [](string_view v, SimSettings &s) { return parse_uint_as(v, s.card.firmware_version); },
     "fwver must be 0..0xFFFF"},
    {"version", true, [](string_view v, SimSettings &s) { return parse_uint_as(v, s.version); },
     "version must be 0..0xFFFF"},
    {"fail", true,
     [](string_view v, SimSettings &s) {
         FaultRule rule;
         if (!parse_fault(v, rule)) return false;
         s.faults.push_back(std::move(rule));
         return true;
     },
     "fail takes an operation (Open, Flush_LPT, GetSlot, SetSlot, Check, Send, Receive, ReceiveString) or "
     "cmd:0xNN, optionally @N with N from 1"},
    {"pull", true,
     [](string_view v, SimSettings &s) {
         size_t colon = v.find(':');
         s.pulled = true;
         s.put_back = colon != string_view::npos;
         return parse_uint_as(v.substr(0, colon), s.pull_after) &&
                (!s.put_back || parse_uint_as(v.substr(colon + 1), s.back_after));
     },
     "pull takes A or A:B exchanges"},
};

// One setting; returns the reason when it is not understood.
const char *apply(string_view item, SimSettings &s) {
    size_t eq = item.find('=');
    bool has_value = eq != string_view::npos;
    string_view key = item.substr(0, eq);
    for (const Setting &setting : kSettings) {
        if (key != setting.key) continue;
        if (has_value != setting.takes_value) return has_value ? setting.reason : "unknown setting";
        return setting.parse(has_value ? item.substr(eq + 1) : string_view{}, s) ? nullptr : setting.reason;
    }
    return "unknown setting";
}

}  // namespace

bool parse_settings(const std::string &text, SimSettings &out, Outcome &why) {
    SimSettings s;
    auto take = [&](string_view item) { return apply(item, s); };
    if (!settings::for_each_setting(text, "simulated SLX bus", take, why)) return false;
    out = std::move(s);
    return true;
}

}  // namespace korvan::sim
