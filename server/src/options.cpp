// Command-line options of tavlo-scpid.
#include "options.h"

#include <charconv>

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
           "  --idle-timeout S     close a SCPI client that sent nothing for S seconds\n"
           "                       (default 0: never, as instruments keep idle sessions)\n"
           "  --http ADDR:PORT     serve the live web page, /api/board and /metrics there\n"
           "                       (a port alone: 127.0.0.1; off unless given)\n"
           "  --http-write         let the web page change outputs (off: read-only page)\n"
           "  --http-host NAME     a name the page may be asked for besides its address\n"
           "                       and localhost (repeatable); other names are refused,\n"
           "                       against DNS rebinding\n"
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "Each connection has its own error queue, status registers and slot\n"
           "(SYSTem:SLOT). Started by systemd with socket activation, it serves the\n"
           "socket it is given instead of --listen. SIGTERM or SIGINT ends it cleanly.\n";
}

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
        } else if (arg == "--idle-timeout") {
            std::string v = value();
            unsigned n = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || n > 86400)
                throw UsageError("--idle-timeout " + v + ": expected seconds 0..86400 (0: never)");
            o.idle_timeout = n;
        } else if (arg == "--http") {
            o.http = value();
        } else if (arg == "--http-host") {
            std::string v = value();
            if (v.empty() || v.find_first_of(":/[] ") != std::string::npos)
                throw UsageError("--http-host " + v + ": expected a host name such as lab-7.example.org");
            o.http_hosts.push_back(v);
        } else if (arg == "--http-write") {
            flag(), o.http_write = true;
        } else {
            throw UsageError("unknown option " + args[i]);
        }
    }
    if (o.http_write && !o.http) throw UsageError("--http-write needs --http ADDR:PORT");
    if (!o.http_hosts.empty() && !o.http) throw UsageError("--http-host needs --http ADDR:PORT");
    return o;
}

}  // namespace tavlo::server
