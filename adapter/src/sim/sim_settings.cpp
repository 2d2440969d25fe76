#include "sim/sim_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "korvan.h"
#include "names.h"

namespace korvan::sim {
namespace {

using std::string_view;

// Unsigned number, decimal or 0x-hex, no sign, at most max.
bool parse_uint(string_view s, uint64_t max, uint64_t &out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (v > (max - uint64_t(d)) / uint64_t(base)) return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    out = v;
    return true;
}

template <class T>
bool parse_uint_as(string_view s, T &out) {
    uint64_t v;
    if (!parse_uint(s, uint64_t(T(~T(0))), v)) return false;
    out = T(v);
    return true;
}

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

// One setting; returns the reason when it is not understood.
const char *apply(string_view item, SimSettings &s) {
    size_t eq = item.find('=');
    string_view key = item.substr(0, eq);
    string_view val = eq == string_view::npos ? string_view{} : item.substr(eq + 1);
    bool has_val = eq != string_view::npos;
    CardConfig &c = s.card;

    if (key == "freeze") {
        if (has_val) return "freeze takes no value";
        c.frozen_clock = true;
        return nullptr;
    }
    if (!has_val) return "unknown setting";
    if (key == "slot") {
        if (val == "none") return s.has_card = false, nullptr;
        if (!parse_uint_as(val, s.slot)) return "slot must be 0..255 (decimal or 0x..) or none";
        s.has_card = true;
        return nullptr;
    }
    if (key == "analog" || key == "power" || key == "digital") {
        uint8_t &n = key == "analog" ? c.analog_channels : key == "power" ? c.power_channels : c.digital_channels;
        return parse_uint_as(val, n) ? nullptr : "channel count must be 0..255";
    }
    if (key == "na") {
        if (val == "5v") c.has_5v = false;
        else if (val == "3v") c.has_3v = false;
        else if (val == "temp") c.has_temp = false;
        else return "na takes 5v, 3v or temp";
        return nullptr;
    }
    if (key == "drift")
        return parse_real(val, -999999.0, 1000000.0, c.drift_ppm) ? nullptr
                                                                  : "drift must be a number of ppm, -999999..1000000";
    if (key == "uptime")
        return parse_real(val, 0.0, 4294967295.0, c.uptime_start) ? nullptr
                                                                   : "uptime must be seconds, 0..4294967295";
    if (key == "id") return parse_text(val, c.product_id) ? nullptr : "id must be text of up to 255 bytes, %XX for a byte";
    if (key == "date") return parse_text(val, c.firmware_date) ? nullptr : "date must be text of up to 255 bytes, %XX for a byte";
    if (key == "prodno") return parse_uint_as(val, c.product_number) ? nullptr : "prodno must be 0..4294967295";
    if (key == "fwver") return parse_uint_as(val, c.firmware_version) ? nullptr : "fwver must be 0..0xFFFF";
    if (key == "version") return parse_uint_as(val, s.version) ? nullptr : "version must be 0..0xFFFF";
    if (key == "fail") {
        FaultRule rule;
        if (!parse_fault(val, rule))
            return "fail takes an operation (Open, Flush_LPT, GetSlot, SetSlot, Check, Send, Receive, "
                   "ReceiveString) or cmd:0xNN, optionally @N with N from 1";
        s.faults.push_back(std::move(rule));
        return nullptr;
    }
    if (key == "pull") {
        size_t colon = val.find(':');
        if (!parse_uint_as(val.substr(0, colon), s.pull_after)) return "pull takes A or A:B exchanges";
        s.pulled = true;
        s.put_back = colon != string_view::npos;
        if (s.put_back && !parse_uint_as(val.substr(colon + 1), s.back_after)) return "pull takes A or A:B exchanges";
        return nullptr;
    }
    return "unknown setting";
}

}  // namespace

bool parse_settings(const std::string &text, SimSettings &out, Outcome &why) {
    SimSettings s;
    string_view rest = text;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        string_view item = rest.substr(0, comma);
        rest = comma == string_view::npos ? string_view{} : rest.substr(comma + 1);
        const char *reason = item.empty() ? "empty setting" : apply(item, s);
        if (reason) {
            std::string quoted = "'" + std::string(item) + "'";
            why = fail(KORVAN_E_BAD_CONFIG, "bad KORVAN_PORT setting " + quoted,
                       "simulated SLX bus: setting " + quoted + ": " + reason);
            return false;
        }
        if (comma != string_view::npos && rest.empty()) {
            why = fail(KORVAN_E_BAD_CONFIG, "bad KORVAN_PORT setting ''",
                       "simulated SLX bus: setting '': empty setting");
            return false;
        }
    }
    out = std::move(s);
    return true;
}

}  // namespace korvan::sim
