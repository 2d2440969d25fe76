// The columns, readings and rows of a run's record.
#include "tavlo_common/record.h"

#include "tavlo_common/error.h"
#include "tavlo_common/owner.h"
#include "tavlo_common/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavlo::common {
namespace {

// The index in this table is the RecordPart value (parse_record_parts casts it), so the order must
// match the enum.
constexpr std::string_view kPartNames[] = {"analog", "power", "digital", "board"};
// The board's own readings, in their column order.
constexpr std::string_view kBoardColumns[] = {"5v", "3v", "temp", "uptime"};
// This table is parallel to kBoardColumns and is paired with it by index. record_values pushes its
// board values in this same order.
constexpr std::string_view kBoardUnits[] = {"V", "V", "degC", "s"};

bool has(const std::vector<RecordPart> &parts, RecordPart p) {
    return std::find(parts.begin(), parts.end(), p) != parts.end();
}

// "0/1" marks state columns. unit_of and json_row recognise state columns by this exact text.
std::string unit_text(Unit unit) { return unit == Unit::State ? "0/1" : std::string(unit_symbol(unit)); }

std::string channel_name(Kind kind, unsigned channel) { return std::string(kind_name(kind)) + std::to_string(channel); }

// A value in the board's step, as `tavlo get` shows it.
std::string step_text(double v, Unit unit) {
    switch (unit) {
    case Unit::Volt: return fixed(v, 2);
    case Unit::Ampere: return fixed(v, 3);
    case Unit::State: return v != 0 ? "1" : "0";
    }
    return number(v);
}

}  // namespace

// Bit p of mask selects part p, and the parts come out in kRecordParts order. Mask 9 (bits 0 and
// 3) gives analog and board. This is the inverse of the mask read_record builds.
std::vector<RecordPart> record_parts_of(uint8_t mask) {
    std::vector<RecordPart> parts;
    for (RecordPart p : kRecordParts)
        if (mask & (1u << unsigned(p))) parts.push_back(p);
    return parts;
}

// Parts are comma-separated words, matched exactly. An empty word, as in "analog,", is none of the
// names and is refused. A repeated part is refused too.
std::vector<RecordPart> parse_record_parts(std::string_view text) {
    std::vector<RecordPart> parts;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string_view word = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        auto it = std::find(std::begin(kPartNames), std::end(kPartNames), word);
        if (it == std::end(kPartNames))
            throw Error(Fault::Syntax, "bad --what \"" + printable(text) + "\": \"" + printable(word) +
                                           "\" is none of analog, power, digital, board");
        auto part = RecordPart(it - std::begin(kPartNames));
        if (has(parts, part))
            throw Error(Fault::Syntax, "bad --what \"" + printable(text) + "\": " + std::string(word) + " given twice");
        parts.push_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Whatever order the text used, the parts are returned in kRecordParts order: "board,analog"
    // gives analog, board. This lets columns and values line up.
    std::vector<RecordPart> ordered;
    for (RecordPart p : kRecordParts)
        if (has(parts, p)) ordered.push_back(p);
    return ordered;
}

// Columns are the two time columns first. Then, for each selected kind in kKinds order, come
// channels 1..count, each with every quantity in table order. The four board columns come last.
// Example: one power channel gives power1.volt, power1.curr, power1.min, power1.max,
// power1.currmax, power1.on.
std::vector<RecordColumn> record_columns(const std::vector<RecordPart> &parts, const Capabilities &caps) {
    std::vector<RecordColumn> columns{{"time_utc", "UTC"}, {"t_s", "s"}};
    for (Kind kind : kKinds) {
        // RecordPart(kind) relies on each Kind having the same value as its record part.
        if (!has(parts, RecordPart(kind))) continue;
        for (unsigned ch = 1; ch <= caps.count(kind); ++ch)
            for (const Quantity &q : quantities(kind))
                columns.push_back({channel_name(kind, ch) + "." + std::string(q.name), unit_text(q.unit)});
    }
    if (has(parts, RecordPart::Board))
        for (size_t i = 0; i < std::size(kBoardColumns); ++i)
            columns.push_back({"board." + std::string(kBoardColumns[i]), std::string(kBoardUnits[i])});
    return columns;
}

RecordReading read_record(uint8_t slot, const std::vector<RecordPart> &parts, const Capabilities &caps) {
    // Through an owner, the whole row is one Record request. Otherwise each selected kind with at
    // least one channel is read directly, then the board's uptime and housekeeping.
    if (owner::linked()) {
        // One request for the whole row: at 100 rows a second, five would crowd the owner's other clients.
        uint8_t mask = 0;
        for (RecordPart p : parts) mask |= uint8_t(1u << unsigned(p));
        return owner::ask<RecordReading>({.op = local::Op::Record, .slot = slot, .parts = mask});
    }
    RecordReading r;
    for (Kind kind : kKinds) {
        if (!has(parts, RecordPart(kind)) || caps.count(kind) == 0) continue;
        auto list = read_channels(slot, kind, all_channels(kind, caps));
        r.channels.insert(r.channels.end(), list.begin(), list.end());
    }
    if (has(parts, RecordPart::Board)) {
        r.uptime_s = read_uptime(slot);
        r.housekeeping = read_housekeeping(slot);
    }
    return r;
}

// Returns one value per column after the two time columns, in record_columns' order. A channel
// missing from the reading, or one with too few values, yields nullopt, so every row keeps the
// header's width. Each channel is searched for, so the reading's order does not matter.
std::vector<std::optional<double>> record_values(const std::vector<RecordPart> &parts, const Capabilities &caps,
                                                 const RecordReading &reading) {
    std::vector<std::optional<double>> values;
    for (Kind kind : kKinds) {
        if (!has(parts, RecordPart(kind))) continue;
        for (unsigned ch = 1; ch <= caps.count(kind); ++ch) {
            auto it = std::find_if(reading.channels.begin(), reading.channels.end(),
                                   [&](const ChannelReading &c) { return c.kind == kind && c.channel == ch; });
            for (size_t i = 0; i < quantities(kind).size(); ++i)
                values.push_back(it != reading.channels.end() && i < it->values.size()
                                     ? std::optional<double>(it->values[i])
                                     : std::nullopt);
        }
    }
    if (has(parts, RecordPart::Board)) {
        const std::optional<Housekeeping> &hk = reading.housekeeping;
        // With no housekeeping, its three columns are all nullopt, while uptime is still pushed on
        // its own.
        values.push_back(hk ? hk->supply_5v : std::nullopt);
        values.push_back(hk ? hk->supply_3v : std::nullopt);
        values.push_back(hk ? hk->temperature_c : std::nullopt);
        values.push_back(reading.uptime_s);
    }
    return values;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // The split floors even before 1970. ms = -1 gives secs -1 and frac 999, which is
    // 1969-12-31T23:59:59.999Z.
    std::time_t secs = std::time_t(ms / 1000 - (ms % 1000 < 0));
    int frac = int(((ms % 1000) + 1000) % 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

namespace {
// The unit of a value column decides its layout; the board's readings are shown as read.
std::optional<Unit> unit_of(const RecordColumn &c) {
    // Board columns are checked before V and A, so board.5v is shown as read rather than in the
    // two-decimal step.
    if (c.unit == "0/1") return Unit::State;
    if (c.name.starts_with("board.")) return std::nullopt;
    if (c.unit == "V") return Unit::Volt;
    if (c.unit == "A") return Unit::Ampere;
    return std::nullopt;
}
}  // namespace

// values[i] belongs to columns[i + 2], since the two time columns lead. A missing value leaves an
// empty field between commas. A value with no column is written with number().
std::string csv_row(std::chrono::system_clock::time_point t, double t_s,
                    const std::vector<std::optional<double>> &values, const std::vector<RecordColumn> &columns) {
    std::string line = utc_text(t) + "," + fixed(t_s, 3);
    for (size_t i = 0; i < values.size(); ++i) {
        line += ',';
        if (!values[i]) continue;
        std::optional<Unit> unit = i + 2 < columns.size() ? unit_of(columns[i + 2]) : std::nullopt;
        line += unit ? step_text(*values[i], *unit) : number(*values[i]);
    }
    return line + '\n';
}

std::string csv_header(const std::vector<RecordColumn> &columns) {
    std::string line;
    // Names are joined as they are, with no CSV quoting.
    for (const RecordColumn &c : columns) line += (line.empty() ? "" : ",") + c.name;
    return line + '\n';
}

std::string csv_units(const std::vector<RecordColumn> &columns) {
    // The leading "# " lets a reader of the CSV skip this line like the header lines.
    std::string line = "# units: ";
    for (size_t i = 0; i < columns.size(); ++i) line += (i ? "," : "") + columns[i].unit;
    return line + '\n';
}

// Keys keep column order through ordered_json. t_s is rounded to milliseconds like the CSV's three
// decimals, state columns become booleans, and missing values become null. Unlike csv_row, values
// beyond the columns are dropped.
nlohmann::ordered_json json_row(std::chrono::system_clock::time_point t, double t_s,
                                const std::vector<std::optional<double>> &values,
                                const std::vector<RecordColumn> &columns) {
    nlohmann::ordered_json row;
    row["time_utc"] = utc_text(t);
    row["t_s"] = std::round(t_s * 1000) / 1000;
    for (size_t i = 0; i < values.size() && i + 2 < columns.size(); ++i) {
        const RecordColumn &c = columns[i + 2];
        if (!values[i])
            row[c.name] = nullptr;
        else if (c.unit == "0/1")
            row[c.name] = *values[i] != 0;
        else
            row[c.name] = *values[i];
    }
    return row;
}

std::string header_lines(const RecordHeader &h) {
    // Every line starts with "# ". The board line appears only when the identity is known, and
    // facts follow in the map's order.
    std::string out = "# " + h.title + "\n";
    if (h.identity)
        out += "# board: " + printable(h.identity->product_id) + ", product number " +
               std::to_string(h.identity->product_number) + ", firmware " + h.identity->firmware_text() + " of " +
               printable(h.identity->firmware_date) + "\n";
    out += "# port: " + printable(h.port) + "\n";
    out += "# slot: " + std::to_string(h.slot) + "\n";
    for (const auto &[key, value] : h.facts) out += "# " + key + ": " + value + "\n";
    for (const ChannelReading &c : h.settings) {
        out += "# " + channel_name(c.kind, c.channel);
        // A channel's name, when one is set for that kind and channel, goes in quotes before the
        // colon.
        if (auto it = h.names.find({c.kind, c.channel}); it != h.names.end())
            out += " \"" + printable(it->second) + "\"";
        out += ":";
        auto qs = quantities(c.kind);
        // The loop is bounded by both the table and the reading. State values print as on/off, the
        // rest in the board's step.
        for (size_t i = 0; i < qs.size() && i < c.values.size(); ++i)
            out += " " + std::string(qs[i].name) + "=" +
                   (qs[i].unit == Unit::State ? (c.values[i] != 0 ? std::string("on") : std::string("off"))
                                              : step_text(c.values[i], qs[i].unit));
        out += "\n";
    }
    return out;
}

}  // namespace tavlo::common
