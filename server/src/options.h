// Command-line options of tavlo-scpid.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavlo::server {

struct Options {
    std::string listen = "127.0.0.1:5025";  // loopback unless told otherwise
    std::optional<std::string> port;        // KORVAN_PORT text
    std::optional<std::string> slot;        // as the command-line tool takes it
    bool read_only = false;
    size_t max_clients = 32;
    std::optional<std::string> http;        // --http ADDR:PORT: the web page and /metrics (off unless given)
    bool http_write = false;                // --http-write: the page may change outputs
    std::optional<double> watchdog;         // --watchdog SECONDS: the watchdog on from the start
    std::optional<double> max_temperature;  // --max-temperature CELSIUS: the over-temperature level
    bool help = false;
    bool version = false;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Long options also as --opt=value. Throws UsageError naming the problem.
Options parse_options(const std::vector<std::string> &args);

// The --help text (help2man makes the man page from it).
std::string help_text();

}  // namespace tavlo::server
