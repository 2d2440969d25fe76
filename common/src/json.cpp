// JSON documents of get, info and errors.
#include "tavlo_common/json.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace tavlo::common {

using nlohmann::ordered_json;

namespace {
// An absent value becomes JSON null, so the key is still written.
ordered_json optional_number(const std::optional<double> &v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
}  // namespace

// Writes keys in this order: channel, the name if one is set, then one key per quantity of the
// kind. values[i] belongs to quantities(kind)[i]; at() throws if the reading has fewer values.
// Quantities whose unit is State become booleans, true for any nonzero value.
ordered_json channel_json(const ChannelReading &reading, const ChannelNames *names) {
    ordered_json j;
    j["channel"] = reading.channel;
    if (const std::string *name = names ? names->name_of(reading.kind, reading.channel) : nullptr) j["name"] = *name;
    auto qs = quantities(reading.kind);
    for (size_t i = 0; i < qs.size(); ++i) {
        const std::string name(qs[i].name);
        if (qs[i].unit == Unit::State)
            j[name] = reading.values.at(i) != 0;
        else
            j[name] = reading.values.at(i);
    }
    return j;
}

// Kinds appear in kKinds order, whatever order `kinds` has. A requested kind with no readings gets
// an empty array. Readings of kinds not requested are dropped.
ordered_json get_document(uint8_t slot, const std::vector<Kind> &kinds, const std::vector<ChannelReading> &readings,
                          const ChannelNames *names) {
    ordered_json j;
    j["slot"] = slot;
    for (Kind kind : kKinds) {
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
        ordered_json list = ordered_json::array();
        for (const ChannelReading &r : readings)
            if (r.kind == kind) list.push_back(channel_json(r, names));
        j[std::string(kind_name(kind))] = std::move(list);
    }
    return j;
}

ordered_json identity_json(const Identity &id) {
    return {{"product_id", id.product_id},
            {"product_number", id.product_number},
            {"firmware_version", id.firmware_text()},
            {"firmware_date", id.firmware_date}};
}

ordered_json capabilities_json(const Capabilities &c) {
    return {
        {"analog", {{"count", c.analog.count}, {"min", c.analog.min}, {"max", c.analog.max}}},
        {"power", {{"count", c.power.count}, {"min", c.power.min}, {"max", c.power.max}, {"currmax", c.power.currmax}}},
        {"digital", {{"count", c.digital.count}}}};
}

ordered_json housekeeping_json(const Housekeeping &hk) {
    return {{"supply_5v", optional_number(hk.supply_5v)},
            {"supply_3v", optional_number(hk.supply_3v)},
            {"temperature_c", optional_number(hk.temperature_c)}};
}

// An empty name becomes null. The creation time is written in UTC to whole seconds, and its
// milliseconds are dropped by the division below. gmtime_r is the POSIX reentrant form.
ordered_json port_json(const PortInfo &port) {
    ordered_json j;
    j["kind"] = port.kind_name();
    j["name"] = port.name.empty() ? ordered_json(nullptr) : ordered_json(port.name);
    if (port.created) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(port.created->time_since_epoch()).count();
        std::time_t secs = std::time_t(ms / 1000);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        j["created"] = buf;
    } else {
        j["created"] = nullptr;
    }
    // Only while the calls go through the bus's owner.
    if (port.owner) j["owner"] = {{"program", port.owner->program}, {"pid", port.owner->pid}};
    return j;
}

// The port section comes from opened_port() rather than from the arguments.
ordered_json info_document(uint8_t slot, const Identity &id, const Capabilities &caps, const Housekeeping &hk,
                           double uptime_s) {
    ordered_json j;
    j["slot"] = slot;
    j["identity"] = identity_json(id);
    j["capabilities"] = capabilities_json(caps);
    j["housekeeping"] = housekeeping_json(hk);
    j["uptime_s"] = uptime_s;
    j["port"] = port_json(opened_port());
    return j;
}

namespace {
ordered_json call_json(const CallError &call) {
    return {{"function", call.function},
            {"status", call.status},
            {"message", call.message},
            {"io_message", call.io_message}};
}
}  // namespace

// When the error carries a call, that call's fields sit directly under "error", and "calls" is
// added only when there are two or more. Without a call, only what() is written as "message".
ordered_json error_document(const Error &error) {
    ordered_json e;
    if (const auto &call = error.call()) {
        e = call_json(*call);
        // An action that tries on after a failure (turning everything off) can fail several times: every call.
        if (error.calls().size() > 1) {
            ordered_json calls = ordered_json::array();
            for (const CallError &c : error.calls()) calls.push_back(call_json(c));
            e["calls"] = std::move(calls);
        }
    } else {
        e["message"] = error.what();
    }
    return {{"error", e}};
}

// Compact output (indent -1) with non-ASCII left as it is. Invalid UTF-8 is replaced by U+FFFD
// instead of making dump throw.
std::string json_text(const ordered_json &doc) {
    return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tavlo::common
