// Command line of tavlo: options anywhere, --opt=value, "--" ends options.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlo::cli {

struct Args {
    std::optional<std::string> port;  // --port: a KORVAN_PORT text
    std::optional<std::string> slot;  // --slot: a slot number text
    bool json = false;
    bool help = false;
    bool version = false;
    std::optional<double> interval;      // monitor --interval, seconds
    std::optional<unsigned long> count;  // monitor --count, run --count
    std::optional<std::string> trigger;  // run --trigger bus
    // log: --interval and --duration as typed (a unit each), --what, -o, --format
    std::optional<std::string> interval_text, duration, what, output, format;
    std::optional<std::string> since, until, state_dir;  // journal
    bool channel = false, csv = false;                    // journal: --channel KIND [CHANNELS]..., --csv
    std::vector<std::string> words;      // the command and its arguments
    std::optional<size_t> dashes;        // where "--" came: the number of words before it
};

// Throws tavlo::common::Error(Syntax) for an unknown option, a missing or
// bad option value.
Args parse_args(int argc, char **argv);

}  // namespace tavlo::cli
