// The history's range as JSON for the plots and as CSV for a download.
#include "history_document.h"

#include "tavlo_common/text.h"

#include <charconv>
#include <chrono>
#include <cmath>

namespace tavlo::web {
namespace {

using nlohmann::ordered_json;
// Every record part, so the JSON and the CSV carry each column the board's capabilities allow.
const std::vector<common::RecordPart> kAll(std::begin(common::kRecordParts), std::end(common::kRecordParts));

// A point without outputs leaves channels empty, so only its housekeeping and uptime feed its
// values.
common::RecordReading reading_of(const server::HistoryPoint &p) {
    common::RecordReading r;
    if (p.outputs) r.channels = *p.outputs;
    r.housekeeping = p.sample.housekeeping;
    r.uptime_s = p.sample.uptime_s;
    return r;
}

std::chrono::system_clock::time_point time_of(double unix_s) {
    // Fractional Unix seconds go through duration<double>; duration_cast to the clock's tick
    // truncates toward zero.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(unix_s)));
}

// Unix seconds as a query gives them: a plain decimal number, up to the year 5138.
std::optional<double> unix_seconds(std::string_view text) {
    double v = 0;
    // The fixed format stops at an exponent, so "1e9" parses only "1", and the end check rejects
    // it. A leading '+' fails outright. "-5" parses, and the v < 0 test refuses it.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0 ||
        v > 1e11)
        return std::nullopt;
    return v;
}

}  // namespace

// Defaults cover the whole history up to now. Values are taken as given, without %-decoding. An
// item without '=' has an empty value, which from and to refuse. Empty items from "&&" are
// skipped. A repeated key keeps its last value.
HistoryQuery decode_history_query(std::string_view query, double now) {
    HistoryQuery q{.from = 0, .to = now, .csv = false};
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq), value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
        if (key == "from" || key == "to") {
            std::optional<double> v = unix_seconds(value);
            if (!v)
                throw BadHistoryQuery("bad " + std::string(key) + " \"" + common::printable(value) +
                                      "\": expected Unix seconds, such as 1765616523.5");
            (key == "from" ? q.from : q.to) = *v;
        } else if (key == "format") {
            if (value != "csv" && value != "json")
                throw BadHistoryQuery("bad format \"" + common::printable(value) + "\": expected csv or json");
            q.csv = value == "csv";
        } else {
            throw BadHistoryQuery("unknown parameter \"" + common::printable(key) + "\": expected from, to, format");
        }
    }
    // Equal bounds are allowed and ask for a single instant.
    if (q.from > q.to) throw BadHistoryQuery("from is after to");
    return q;
}

ordered_json history_json(const common::Capabilities &caps, const std::vector<server::HistoryPoint> &points) {
    std::vector<common::RecordColumn> columns = common::record_columns(kAll, caps);
    // The names and units leave out the first two record columns and start with a single "t" in
    // seconds; each row likewise starts with the sample's t, followed by record_values.
    ordered_json names = ordered_json::array({"t"}), units = ordered_json::array({"s"});
    for (size_t i = 2; i < columns.size(); ++i) {
        names.push_back(columns[i].name);
        units.push_back(columns[i].unit);
    }
    ordered_json rows = ordered_json::array();
    for (const server::HistoryPoint &p : points) {
        ordered_json row = ordered_json::array({p.sample.t});
        for (const std::optional<double> &v : common::record_values(kAll, caps, reading_of(p)))
            row.push_back(v ? ordered_json(*v) : ordered_json(nullptr));
        rows.push_back(std::move(row));
    }
    return {{"policy", server::History::policy_text()}, {"columns", names}, {"units", units}, {"rows", rows}};
}

std::string history_csv(const common::RecordHeader &header, const common::Capabilities &caps,
                        const std::vector<server::HistoryPoint> &points) {
    std::vector<common::RecordColumn> columns = common::record_columns(kAll, caps);
    std::string out = common::header_lines(header) + common::csv_units(columns) + common::csv_header(columns);
    // t_s counts from the first point: samples at 1000.0 and 1001.5 give 0 and 1.5. With no points
    // the 0 is never used.
    double first = points.empty() ? 0 : points.front().sample.t;
    for (const server::HistoryPoint &p : points)
        out += common::csv_row(time_of(p.sample.t), p.sample.t - first,
                               common::record_values(kAll, caps, reading_of(p)), columns);
    return out;
}

}  // namespace tavlo::web
