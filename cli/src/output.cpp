// Plain layouts of tavlo's commands and the checked writer.
#include "output.h"

#include "tavlo_common/json.h"
#include "tavlo_common/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavlo::cli {
namespace {

using common::Kind;
using common::Unit;

// Formats into a 256-byte buffer. snprintf truncates longer results, so the returned text holds at
// most 255 characters.
std::string format(const char *fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Reads errno when called, so it must run right after the failing stdio call and before anything
// else that could change errno.
[[noreturn]] void write_failed() { throw WriteFailed(std::string("cannot write the output: ") + std::strerror(errno)); }

// An empty value prints "n/a" with no unit; a present one gets the unit appended, so 4.98 with
// "%.3f" and " V" gives "4.980 V".
std::string optional_text(const std::optional<double> &v, const char *fmt, const char *unit) {
    return v ? format(fmt, *v) + unit : std::string("n/a");
}

// The value of one quantity as a cell: volts with 2 decimals, currents in
// mA as the console shows them, states as words.
std::string cell(const common::Quantity &q, double v) {
    // The unit is checked before the kind, so any volt or ampere quantity is numeric whatever its
    // kind. Amperes are scaled to milliamperes with no decimals, so 0.1234 A prints "123 mA".
    if (q.unit == Unit::Volt) return format("%.2f V", v);
    if (q.unit == Unit::Ampere) return format("%.0f mA", v * 1000.0);
    // Both digital words are 9 characters wide, which is the state_width used below; other states
    // give "on" or "off".
    if (q.kind == Kind::Digital) return v != 0 ? "on  = b-c" : "off = a-c";
    return v != 0 ? "on" : "off";
}

}  // namespace

// A short fwrite counts as a failure, so output that is partly written still raises WriteFailed.
void write_output(const std::string &text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) write_failed();
}

void flush_output() {
    // ferror also catches failures from earlier buffered writes that fwrite did not report at the
    // time.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_failed();
}

std::string plain_channels(const std::vector<Kind> &kinds, const std::vector<common::ChannelReading> &readings,
                           const common::ChannelNames *names) {
    // Yields null whenever names is null, so callers that pass no names get tables with no name
    // column.
    auto name_of = [names](const common::ChannelReading &r) {
        return names ? names->name_of(r.kind, r.channel) : nullptr;
    };
    std::string out;
    for (Kind kind : kinds) {
        // Tables for successive kinds are separated by one blank line.
        if (!out.empty()) out += '\n';
        auto qs = common::quantities(kind);
        bool named = false;
        // The name column is added only when at least one reading of this kind has a name.
        for (const common::ChannelReading &r : readings) named = named || (r.kind == kind && name_of(r));
        std::string line = format("%-7s", std::string(common::kind_name(kind)).c_str());
        // Numeric quantity headers are right-aligned in 9 characters to match the cells; a state
        // header gets only two leading spaces because its cells have no fixed width.
        for (const common::Quantity &q : qs)
            line += q.unit == Unit::State ? "  " + std::string(q.name) : format("  %9s", std::string(q.name).c_str());
        // The state column's words differ in width: the names line up after the widest.
        size_t state_width = kind == Kind::Digital ? 9 : 3;
        if (named) line += std::string(state_width - 2, ' ') + "  name";
        out += line + '\n';
        for (const common::ChannelReading &r : readings) {
            if (r.kind != kind) continue;
            // Channel numbers are left-aligned in 7 columns, the same width as the kind name in
            // the header.
            line = format("%-7u", r.channel);
            for (size_t i = 0; i < qs.size(); ++i)
                line += qs[i].unit == Unit::State ? "  " + cell(qs[i], r.values[i])
                                                  : format("  %9s", cell(qs[i], r.values[i]).c_str());
            if (const std::string *name = name_of(r)) {
                std::string last = cell(qs.back(), r.values.back());
                // The padding assumes the last quantity is the state column. A non-digital "on"
                // gets 3 − 2 + 2 = 3 spaces and "off" gets 2, so the names start in the same
                // column; digital words always get 2.
                line += std::string(state_width - last.size() + 2, ' ') + common::printable(*name);
            }
            out += line + '\n';
        }
    }
    return out;
}

std::string plain_info(uint8_t slot, const common::Identity &id, const common::Capabilities &c,
                       const common::Housekeeping &hk, double uptime_s) {
    std::string out;
    // Every label is padded to 17 columns, so all values start in the same column.
    auto row = [&out](const char *name, const std::string &value) { out += format("%-17s", name) + value + '\n'; };
    // The slot is shown both ways; slot 10 prints "10 (0Ah)".
    row("slot", format("%u (%02Xh)", unsigned(slot), unsigned(slot)));
    // The board's own texts could hold anything, escape sequences too: shown, not obeyed.
    row("product id", common::printable(id.product_id));
    row("product number", std::to_string(id.product_number));
    row("firmware", id.firmware_text() + ", " + common::printable(id.firmware_date));
    row("analog outputs", format("%u, %.2f..%.2f V", c.analog.count, c.analog.min, c.analog.max));
    row("power outputs",
        format("%u, %.2f..%.2f V, %.0f mA", c.power.count, c.power.min, c.power.max, c.power.currmax * 1000.0));
    row("digital outputs", std::to_string(c.digital.count));
    row("5V supply", optional_text(hk.supply_5v, "%.3f", " V"));
    row("3V supply", optional_text(hk.supply_3v, "%.3f", " V"));
    row("temperature", optional_text(hk.temperature_c, "%.2f", " \u00B0C"));
    row("uptime", format("%.3f s", uptime_s));
    row("port", common::printable(common::opened_port().text()));
    return out;
}

std::string plain_scan(const std::vector<uint8_t> &slots) {
    std::string out;
    // std::to_string promotes the uint8_t to an integer, so each slot prints as a decimal number
    // and never as a character.
    for (uint8_t s : slots) out += std::to_string(s) + '\n';
    return out;
}

std::string plain_values(const std::vector<common::ChannelReading> &readings,
                         const std::vector<const common::Quantity *> &names) {
    std::string out;
    for (const common::ChannelReading &r : readings) {
        std::string line;
        for (const common::Quantity *q : names) {
            // at() throws std::out_of_range when quantity_index points past the reading's values.
            double v = r.values.at(common::quantity_index(*q));
            if (!line.empty()) line += ' ';
            line += q->unit == Unit::State ? (v != 0 ? "on" : "off")
                                           : common::fixed(v, q->unit == Unit::Ampere ? 3 : 2);
        }
        out += line + '\n';
    }
    return out;
}

nlohmann::ordered_json json_values(uint8_t slot, const std::vector<common::ChannelReading> &readings,
                                   const std::vector<const common::Quantity *> &names) {
    nlohmann::ordered_json doc;
    doc["slot"] = slot;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const common::ChannelReading &r : readings) {
        // Builds each reading's full channel JSON and copies only the requested keys into j, after
        // "channel" and in the requested order.
        nlohmann::ordered_json full = common::channel_json(r), j;
        j["channel"] = r.channel;
        for (const common::Quantity *q : names) j[std::string(q->name)] = full[std::string(q->name)];
        list.push_back(std::move(j));
    }
    // The list is keyed by the kind of the first reading, so it assumes every reading shares one
    // kind. With no readings the document holds only "slot".
    if (!readings.empty()) doc[std::string(common::kind_name(readings.front().kind))] = std::move(list);
    return doc;
}

std::string plain_monitor_header() {
    // These column widths match the row format in plain_monitor_row field for field, so the two
    // must change together.
    return format("%-24s  %12s  %10s  %9s  %9s  %13s\n", "time", "uptime_s", "drift_ppm", "supply_5v", "supply_3v",
                  "temperature_c");
}

// Values carry no unit here because the header names them; a missing value prints "n/a"
// right-aligned in its column.
std::string plain_monitor_row(const Sample &s) {
    const common::Housekeeping &hk = s.housekeeping;
    return format("%-24s  %12.3f  %10s  %9s  %9s  %13s\n", s.time.c_str(), s.uptime_s,
                  optional_text(s.drift_ppm, "%.1f", "").c_str(), optional_text(hk.supply_5v, "%.3f", "").c_str(),
                  optional_text(hk.supply_3v, "%.3f", "").c_str(), optional_text(hk.temperature_c, "%.2f", "").c_str());
}

std::string json_monitor_row(const Sample &s) {
    nlohmann::ordered_json j;
    j["time"] = s.time;
    j["uptime_s"] = s.uptime_s;
    j["drift_ppm"] = s.drift_ppm ? nlohmann::ordered_json(*s.drift_ppm) : nlohmann::ordered_json(nullptr);
    // update overwrites any key that already exists in j, so a housekeeping key with a name used
    // above would replace that earlier value.
    j.update(common::housekeeping_json(s.housekeeping));  // the keys of info's housekeeping, in its order
    return common::json_text(j) + '\n';
}

}  // namespace tavlo::cli
