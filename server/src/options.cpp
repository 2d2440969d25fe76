// Command-line options of tavlo-scpid.
#include "options.h"

#include <charconv>
#include <cmath>

namespace tavlo::server {

std::string help_text() {
    return "Usage: tavlo-scpid [OPTION]...\n"
           "Serve the TAVLO board as a SCPI instrument over TCP (raw socket, as port 5025\n"
           "of a network instrument), for VISA clients such as pyvisa or lxi scpi.\n"
           "\n"
           "Options:\n"
           "  --listen ADDR:PORT   address to listen on (default 127.0.0.1:5025, loopback\n"
           "                       only; --listen 0.0.0.0:5025 serves every network)\n"
           "  --port TEXT          adapter port, as KORVAN_PORT (default: that variable)\n"
           "  --slot N             slot of the board (123, 7Bh, 0x7B, 1111011b; default\n"
           "                       TAVLO_SLOT, else the one board a scan finds)\n"
           "  --read-only          refuse every command that changes the board (-203)\n"
           "  --max-clients N      clients served at once (default 32); more are refused\n"
           "  --http ADDR:PORT     serve the live web page, /api/board and /metrics there\n"
           "                       (a port alone: 127.0.0.1; off unless given)\n"
           "  --http-write         let the web page change outputs (off: read-only page)\n"
           "  --watchdog SECONDS   communications watchdog on from the start (1..3600):\n"
           "                       with no command from any client for SECONDS, every\n"
           "                       output goes off and a trip is latched\n"
           "  --max-temperature CELSIUS\n"
           "                       over-temperature level (0..125): above it, every\n"
           "                       output goes off and a trip is latched\n"
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "Each connection has its own error queue, status registers and slot\n"
           "(SYSTem:SLOT). Started by systemd with socket activation, it serves the\n"
           "socket it is given instead of --listen. SIGTERM or SIGINT ends it cleanly.\n";
}

namespace {

double number_in(const std::string &option, const std::string &v, double lo, double hi, const char *what) {
    double n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(n) || n < lo || n > hi)
        throw UsageError(option + " " + v + ": expected " + what);
    return n;
}

}  // namespace

Options parse_options(const std::vector<std::string> &args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0) {
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError("option " + arg + " needs a value");
            return args[++i];
        };
        auto flag = [&] {
            if (inline_value) throw UsageError("option " + arg + " takes no value");
        };
        if (arg == "-h" || arg == "--help") {
            flag(), o.help = true;
        } else if (arg == "-V" || arg == "--version") {
            flag(), o.version = true;
        } else if (arg == "--listen") {
            o.listen = value();
        } else if (arg == "--port") {
            o.port = value();
        } else if (arg == "--slot") {
            o.slot = value();
        } else if (arg == "--read-only") {
            flag(), o.read_only = true;
        } else if (arg == "--max-clients") {
            std::string v = value();
            size_t n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 10000)
                throw UsageError("--max-clients " + v + ": expected a number 1..10000");
            o.max_clients = n;
        } else if (arg == "--http") {
            o.http = value();
        } else if (arg == "--http-write") {
            flag(), o.http_write = true;
        } else if (arg == "--watchdog") {
            o.watchdog = number_in(arg, value(), 1, 3600, "seconds from 1 to 3600");
        } else if (arg == "--max-temperature") {
            o.max_temperature = number_in(arg, value(), 0, 125, "degrees Celsius from 0 to 125");
        } else {
            throw UsageError("unknown option " + args[i]);
        }
    }
    if (o.http_write && !o.http) throw UsageError("--http-write needs --http ADDR:PORT");
    if (o.read_only && (o.watchdog || o.max_temperature))
        throw UsageError("--read-only sends nothing that changes the board: no --watchdog or --max-temperature");
    return o;
}

}  // namespace tavlo::server
