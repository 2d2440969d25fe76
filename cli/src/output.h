// What tavlo prints: the plain layouts for people and the writer that
// makes a failed write an error.
#pragma once

#include "tavlo_common/board.h"
#include "tavlo_common/names.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::cli {

// Writes to standard output; throws WriteFailed when the text cannot be
// written. flush_output() makes sure it went out.
void write_output(const std::string &text);
void flush_output();
// Output that cannot be written: exit status 1.
class WriteFailed : public std::exception {
public:
    explicit WriteFailed(std::string text) : text(std::move(text)) {}
    const char *what() const noexcept override { return text.c_str(); }
    std::string text;
};

// One table per kind: a header naming the quantities, a row per channel; a last column "name" when names gives
// a channel of the kind one.
std::string plain_channels(const std::vector<common::Kind> &kinds, const std::vector<common::ChannelReading> &readings,
                           const common::ChannelNames *names = nullptr);
std::string plain_info(uint8_t slot, const common::Identity &id, const common::Capabilities &caps,
                       const common::Housekeeping &hk, double uptime_s);
std::string plain_scan(const std::vector<uint8_t> &slots);

// get with quantity names: per channel one line of the named values, space-separated and bare (volts with 2
// decimals, amperes with 3, states on or off); in JSON the get document with only those quantities.
std::string plain_values(const std::vector<common::ChannelReading> &readings,
                         const std::vector<const common::Quantity *> &names);
nlohmann::ordered_json json_values(uint8_t slot, const std::vector<common::ChannelReading> &readings,
                                   const std::vector<const common::Quantity *> &names);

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
