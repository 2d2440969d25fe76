// What tavlo prints: the plain layouts for people and the writer that
// makes a failed write an error.
#pragma once

#include "tavlo_common/board.h"

#include <optional>
#include <string>
#include <vector>

namespace tavlo::cli {

// Writes to standard output; throws WriteFailed when the text cannot be
// written. flush_output() makes sure it went out.
void write_output(const std::string &text);
void flush_output();
// Output that cannot be written: exit status 1.
struct WriteFailed {
    std::string text;
};

// One table per kind: a header naming the quantities, a row per channel.
std::string plain_channels(const std::vector<common::Kind> &kinds, const std::vector<common::ChannelReading> &readings);
std::string plain_info(uint8_t slot, const common::Identity &id, const common::Capabilities &caps,
                       const common::Housekeeping &hk, double uptime_s);
std::string plain_scan(const std::vector<uint8_t> &slots);

struct Sample {
    std::string time;  // ISO 8601, UTC
    double uptime_s;
    std::optional<double> drift_ppm;
    common::Housekeeping housekeeping;
};
std::string plain_monitor_header();
std::string plain_monitor_row(const Sample &s);
std::string json_monitor_row(const Sample &s);

}  // namespace tavlo::cli
