// Command-line options of tavlo-scpid.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::server {

struct Options {
    std::string listen = "127.0.0.1:5025";  // loopback unless told otherwise
    std::optional<std::string> port;        // KORVAN_PORT text
    std::optional<std::string> slot;        // as the command-line tool takes it
    bool read_only = false;
    size_t max_clients = 32;
    size_t max_per_address = 16;            // --max-per-address N: connections and clients of one address
    unsigned idle_timeout = 0;              // --idle-timeout SECONDS: close SCPI clients silent that long (0: never)
    std::optional<std::string> http;        // --http ADDR:PORT: the web page and /metrics (off unless given)
    bool http_write = false;                // --http-write: the page may change outputs
    std::vector<std::string> http_hosts;    // --http-host NAME: names the page may be asked for
    bool vxi11 = true;                      // --vxi11 / --no-vxi11: the VXI-11 channels beside the raw listener
    unsigned short vxi11_port = 0;          // --vxi11-port N: the core channel's port (0: the system's choice)
    std::optional<bool> mdns;               // --mdns, --no-mdns; neither: announce when listening beyond loopback
    std::optional<double> watchdog;         // --watchdog SECONDS: the watchdog on from the start
    std::optional<double> max_temperature;  // --max-temperature CELSIUS: the over-temperature level
    std::optional<std::string> state_dir;   // --state-dir DIR: the protection settings kept there across restarts
    bool safe_state = false;                // --safe-state: the board safe if the state says protection was armed
    bool help = false;
    bool version = false;
};

// Long options also as --opt=value. Throws common::Error(Fault::Syntax) naming the problem, as every
// refusal of the command line does (main adds the pointer to --help).
Options parse_options(const std::vector<std::string> &args);

// The --help text (help2man makes the man page from it).
std::string help_text();

}  // namespace tavlo::server
