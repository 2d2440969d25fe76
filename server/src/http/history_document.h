// GET /api/history: the server's history of the board (instrument/history.h) over a range, as the page's plots
// read it (JSON) or as a download with the columns of `tavlo log` (CSV).
#pragma once

#include "instrument/history.h"

#include "tavlo_common/board.h"
#include "tavlo_common/record.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::web {

struct BadHistoryQuery : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct HistoryQuery {
    double from = 0, to = 0;  // Unix seconds
    bool csv = false;
};
// The query string (without '?'): from and to in Unix seconds (default: the whole history up to now), format
// csv or json (default json). Throws BadHistoryQuery naming the bad parameter.
HistoryQuery decode_history_query(std::string_view query, double now);

// {"policy":"every sample ...","columns":["t","analog1.volt",...],"units":["s","V",...],
//  "rows":[[1765616523.1,2.5,...],...]}: t is Unix seconds, states 0/1, null where a value lacks.
nlohmann::ordered_json history_json(const common::Capabilities &caps, const std::vector<server::HistoryPoint> &points);

// The same range as `tavlo log` writes a run: "#" lines (header), the units line, the column row, a row per point
// (t_s counted from the first).
std::string history_csv(const common::RecordHeader &header, const common::Capabilities &caps,
                        const std::vector<server::HistoryPoint> &points);

}  // namespace tavlo::web
