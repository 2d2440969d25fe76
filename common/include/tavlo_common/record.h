// The record of a run: which parts of the board a row holds, its columns (named as `tavlo set` names settings:
// analog1.volt, power2.curr, digital3.on; and board.5v, board.3v, board.temp, board.uptime), one reading of
// those parts, and the row as CSV cells or a JSON object. `tavlo log`, the server's history download and the
// Python recorder write the same columns.
#pragma once

#include "tavlo_common/board.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::common {

enum class RecordPart : uint8_t { Analog, Power, Digital, Board };
inline constexpr RecordPart kRecordParts[] = {RecordPart::Analog, RecordPart::Power, RecordPart::Digital,
                                              RecordPart::Board};
// "analog,power,digital,board", any of them, each once, in any order (the columns keep the order above).
// Throws Error(Syntax) naming the bad word.
std::vector<RecordPart> parse_record_parts(std::string_view text);
// The parts of a bit mask (bit n: RecordPart n), as the local protocol carries them.
std::vector<RecordPart> record_parts_of(uint8_t mask);

struct RecordColumn {
    std::string name;  // "time_utc", "t_s", "analog1.volt", "board.temp"
    std::string unit;  // "UTC", "s", "V", "A", "0/1", "degC"
};
// time_utc and t_s, then every quantity of every channel of each part the board has, then the board's readings.
std::vector<RecordColumn> record_columns(const std::vector<RecordPart> &parts, const Capabilities &caps);

// One reading of the parts: each output kind is one read of its channels, the board part its uptime and
// housekeeping; through the owner the whole reading is one request.
struct RecordReading {
    std::vector<ChannelReading> channels;
    std::optional<Housekeeping> housekeeping;
    std::optional<double> uptime_s;
};
RecordReading read_record(uint8_t slot, const std::vector<RecordPart> &parts, const Capabilities &caps);

// The values after time_utc and t_s, in the order of record_columns; nullopt where the reading lacks one (a
// channel not read, a reading the board lacks). States are 0 or 1.
std::vector<std::optional<double>> record_values(const std::vector<RecordPart> &parts, const Capabilities &caps,
                                                 const RecordReading &reading);

// 2026-12-13T09:02:03.125Z
std::string utc_text(std::chrono::system_clock::time_point t);

// One CSV line (with its newline) of a row: the time, seconds from the start with 3 decimals, the values in the
// board's steps (volts 2 decimals, amperes 3, states 0/1, the board's readings as read), empty cells for nullopt.
// columns are record_columns' (time_utc and t_s first).
std::string csv_row(std::chrono::system_clock::time_point t, double t_s,
                    const std::vector<std::optional<double>> &values, const std::vector<RecordColumn> &columns);
// The column row: "time_utc,t_s,analog1.volt,...\n"; the units line: "# units: UTC,s,V,...\n".
std::string csv_header(const std::vector<RecordColumn> &columns);
std::string csv_units(const std::vector<RecordColumn> &columns);
// The same row as one JSON object: states true/false, null for nullopt.
nlohmann::ordered_json json_row(std::chrono::system_clock::time_point t, double t_s,
                                const std::vector<std::optional<double>> &values,
                                const std::vector<RecordColumn> &columns);

// The "# " lines before the units: what was recorded, from which board, and its settings at the start.
struct RecordHeader {
    std::string title;  // "tavlo log", "tavlo-scpid history"
    uint8_t slot = 0;
    std::optional<Identity> identity;
    std::string port;                                        // PortInfo::text()
    std::vector<std::pair<std::string, std::string>> facts;  // ("interval", "100ms"), ("start", "...Z")
    std::vector<ChannelReading> settings;                    // at the start
    // A channel's name where the lab gave it one: shown beside the channel on its settings line.
    std::map<std::pair<Kind, unsigned>, std::string> names;
};
std::string header_lines(const RecordHeader &header);

}  // namespace tavlo::common
