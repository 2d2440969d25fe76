// Decoding of the settings' bodies.
#include "set_request.h"

#include "protection/protection.h"

#include "tavlo_common/error.h"
#include "tavlo_common/text.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace tavlo::web {

using nlohmann::ordered_json;

namespace {

// Every decoding refusal leaves as a BadSetRequest carrying its text, which the routes answer with
// 400.
[[noreturn]] void bad(const std::string &why) { throw BadSetRequest(why); }

// what: how the refusal names the value ("\"value\" of \"on\"").
double state_value(const ordered_json &v, const std::string &what) {
    // Accepts true/false, the integers 0 and 1, or a text parse_state reads; 2 is refused, and so
    // is 1.0 because it is not an integer in JSON's typing.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer() && (v.get<int64_t>() == 0 || v.get<int64_t>() == 1)) return double(v.get<int64_t>());
    if (v.is_string()) return common::parse_state(v.get<std::string>()) ? 1 : 0;
    bad(what + " must be true, false, 1, 0, \"on\" or \"off\"");
}

// The body as a JSON object.
ordered_json parse_object(std::string_view text) {
    ordered_json body;
    // A member given twice is ambiguous (which value would a power output get?): refused, not the last taken.
    std::vector<std::set<std::string>> keys;
    // One key set is kept per open object, so a key repeated at another level ({"a":{"a":1}}) is
    // allowed while {"a":1,"a":2} throws from inside parse; returning true keeps every value.
    auto unique_keys = [&](int, ordered_json::parse_event_t event, ordered_json &parsed) {
        if (event == ordered_json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == ordered_json::parse_event_t::object_end) {
            keys.pop_back();
        } else if (event == ordered_json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second) {
            bad("the member \"" + parsed.get<std::string>() + "\" is given twice");
        }
        return true;
    };
    try {
        body = ordered_json::parse(text, unique_keys);
    } catch (const ordered_json::exception &e) {
        // Only the library's own parse errors are caught here; the duplicate-key refusal passes
        // through unchanged.
        bad(std::string("the body is not valid JSON: ") + e.what());
    }
    if (!body.is_object()) bad("the body must be a JSON object");
    return body;
}

// A number within lo..hi, unit naming what it counts ("seconds"), null allowed when null_means says what it is.
std::optional<double> number_in(const ordered_json &v, const char *name, double lo, double hi, const char *unit,
                                const char *null_means = nullptr) {
    // A null gives nullopt only when null_means is given; the range is inclusive at both ends.
    if (null_means && v.is_null()) return std::nullopt;
    if (v.is_number() && v.get<double>() >= lo && v.get<double>() <= hi) return v.get<double>();
    bad(std::string("\"") + name + "\" must be " + unit + " from " + common::number(lo) + " to " + common::number(hi) +
        (null_means ? std::string(", or null for ") + null_means : std::string()));
}

}  // namespace

// The body must hold exactly kind, channel, name and value; missing members are checked first, so
// a body that lacks one and has an unknown one is refused for the missing member.
SetRequest decode_set_request(std::string_view text) {
    ordered_json body = parse_object(text);
    try {
        for (const char *key : {"kind", "channel", "name", "value"})
            if (!body.contains(key)) bad(std::string("\"") + key + "\" is missing");
        for (auto &[key, value] : body.items())
            if (key != "kind" && key != "channel" && key != "name" && key != "value")
                bad("unknown member \"" + key + "\"");
        if (!body["kind"].is_string()) bad("\"kind\" must be a text");
        auto kind = common::parse_kind(body["kind"].get<std::string>());
        if (!kind) bad("unknown kind \"" + body["kind"].get<std::string>() + "\" (analog, power, digital)");
        const ordered_json &ch = body["channel"];
        // is_number_unsigned refuses -1 and 3.0 as well as the out-of-range 0 and 256.
        if (!ch.is_number_unsigned() || ch.get<uint64_t>() < 1 || ch.get<uint64_t>() > 255)
            bad("\"channel\" must be a channel number from 1");
        if (!body["name"].is_string()) bad("\"name\" must be a text");
        std::string name = body["name"].get<std::string>();
        const common::Quantity *q = common::find_quantity(*kind, name);
        // The refusal lists every known name for the kind, so the client sees what it may send.
        if (!q) {
            std::string names;
            for (const common::Quantity &each : common::quantities(*kind))
                names += (names.empty() ? "" : ", ") + std::string(each.name);
            bad("unknown name \"" + name + "\" for " + std::string(common::kind_name(*kind)) + " outputs (" + names +
                ")");
        }
        const ordered_json &v = body["value"];
        double value = 0;
        // The quantity's unit decides how value is read: a state takes state_value's forms, any
        // other unit takes a number or a text that parse_value reads in that unit.
        if (q->unit == common::Unit::State)
            value = state_value(v, "\"value\" of \"on\"");
        else if (v.is_number())
            value = v.get<double>();
        else if (v.is_string())
            value = common::parse_value(v.get<std::string>(), q->unit);
        else
            bad("\"value\" must be a number");
        return SetRequest{*kind, ch.get<unsigned>(), common::Setting{q, value}};
    } catch (const common::Error &e) {
        bad(e.what());
    } catch (const ordered_json::exception &e) {
        bad(std::string("the body is not understood: ") + e.what());
    }
}

ProtectionRequest decode_protection_request(ProtectionRequest::Setting setting, std::string_view text) {
    using Setting = ProtectionRequest::Setting;
    using server::Protection;
    // The single member each setting's body takes, e.g. {"delay_s": 5} for the watchdog delay.
    const char *name = setting == Setting::Watchdog        ? "on"
                       : setting == Setting::WatchdogDelay ? "delay_s"
                                                           : "temperature_limit_c";
    ordered_json body = parse_object(text);
    for (auto &[key, value] : body.items())
        if (key != name) bad("unknown member \"" + key + "\" (this setting takes \"" + name + "\")");
    if (!body.contains(name)) bad(std::string("\"") + name + "\" is missing");
    const ordered_json &v = body[name];
    ProtectionRequest r;
    r.setting = setting;
    try {
        switch (setting) {
        case Setting::Watchdog: r.on = state_value(v, "\"on\"") != 0; break;
        case Setting::WatchdogDelay:
            // The dereference holds because number_in without null_means never returns nullopt.
            r.delay_s = *number_in(v, name, Protection::kMinDelay, Protection::kMaxDelay, "seconds");
            break;
        case Setting::TemperatureLimit:
            // A null here becomes nullopt, which the caller takes as the temperature limit being
            // off.
            r.temperature_limit_c =
                number_in(v, name, Protection::kMinTemperature, Protection::kMaxTemperature, "degrees Celsius", "off");
            break;
        }
    } catch (const common::Error &e) {
        bad(e.what());  // a text that is no state
    }
    return r;
}

}  // namespace tavlo::web
