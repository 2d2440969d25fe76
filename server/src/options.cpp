// Command-line options of tavlo-scpid: its table of options, the checks of their values, its help.
#include "options.h"

#include "tavlo_common/error.h"
#include "tavlo_common/options.h"
#include "tavlo_common/text.h"

#include "protection/protection.h"

namespace tavlo::server {
namespace {

// Every refused value becomes a Syntax error naming the option and the value. Being noreturn, it
// lets the parse helpers below end without a return after it.
[[noreturn]] void usage(const std::string &text) { throw common::Error(common::Fault::Syntax, text); }

// Serves both --max-clients and --max-per-address. 0 is refused: with a limit of 0, Clients::take
// would refuse every connection, since 0 + 1 > 0.
size_t parse_count(const std::string &option, const std::string &v) {
    if (auto n = common::integer_within(v, 1, 10000)) return *n;
    usage(option + " " + v + ": expected a number 1..10000");
}

// Port 0 is refused here, though parse_endpoint accepts it. Leaving the option out is how the
// system is asked to choose a port.
unsigned short parse_vxi11_port(const std::string &v) {
    if (auto n = common::integer_within(v, 1, 65535)) return static_cast<unsigned short>(*n);
    usage("--vxi11-port " + v + ": expected a port number 1..65535");
}

// Unlike the counts, 0 is allowed and means an idle connection is never closed; 86400 seconds is
// one day.
unsigned parse_idle_timeout(const std::string &v) {
    if (auto n = common::integer_within(v, 0, 86400)) return unsigned(*n);
    usage("--idle-timeout " + v + ": expected seconds 0..86400 (0: never)");
}

// what is only the wording for the message. The value must lie within lo..hi as number_within
// checks it, bounds included.
double number_in(const std::string &option, const std::string &v, double lo, double hi, const std::string &what) {
    if (auto n = common::number_within(v, lo, hi)) return *n;
    usage(option + " " + v + ": expected " + what);
}

// "1 to 3600": a range as the refusals word it.
std::string range_text(double lo, double hi, const char *unit) {
    // The unit comes first, then the bounds as common::number prints them, e.g. "seconds from LO
    // to HI" after "expected".
    return unit + std::string(" from ") + common::number(lo) + " to " + common::number(hi);
}

// Refuses an empty name and any name with a colon, slash, bracket or space, so a port, a path or a
// bracketed IPv6 address cannot pass as a host name.
std::string parse_http_host(const std::string &v) {
    if (v.empty() || v.find_first_of(":/[] ") != std::string::npos)
        usage("--http-host " + v + ": expected a host name such as lab-7.example.org");
    return v;
}

}  // namespace

// The watchdog and temperature ranges are spliced in from Protection's constants, the same bounds
// parse_options checks, so the help and the refusals agree.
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
           "  --max-clients N      clients served at once, raw connections and VXI-11\n"
           "                       links together (default 32); more are refused\n"
           "  --max-per-address N  what one client address may hold at once: N clients\n"
           "                       and N connections over raw SCPI, VXI-11 and the web\n"
           "                       page (default 16); more are refused\n"
           "  --idle-timeout S     close a connection or VXI-11 link that sent nothing for\n"
           "                       S seconds (default 0: never, as instruments keep idle\n"
           "                       sessions; a vanished peer is noticed within a minute)\n"
           "  --http ADDR:PORT     serve the live web page, /api/board and /metrics there\n"
           "                       (a port alone: 127.0.0.1; off unless given)\n"
           "  --http-write         let the web page change outputs (off: read-only page)\n"
           "  --http-host NAME     a name the page may be asked for besides its address\n"
           "                       and localhost (repeatable); other names are refused,\n"
           "                       against DNS rebinding\n"
           "  --vxi11, --no-vxi11  serve VXI-11 (TCPIP::host::INSTR) on the --listen\n"
           "                       address, registered with rpcbind (default on)\n"
           "  --vxi11-port N       the VXI-11 core channel's port (default: one the system\n"
           "                       gives; clients find it through the portmapper, port 111)\n"
           "  --mdns               announce the instrument over mDNS/DNS-SD (avahi-daemon)\n"
           "                       even when it listens on loopback only\n"
           "  --no-mdns            never announce it (default: announce the services that\n"
           "                       listen beyond loopback)\n"
           "  --watchdog SECONDS   communications watchdog on from the start (" +
           common::number(Protection::kMinDelay) + ".." + common::number(Protection::kMaxDelay) +
           "):\n"
           "                       with no command from any client for SECONDS, every\n"
           "                       output goes off and a trip is latched\n"
           "  --max-temperature CELSIUS\n"
           "                       over-temperature level (" +
           common::number(Protection::kMinTemperature) + ".." + common::number(Protection::kMaxTemperature) +
           "): above it, every\n"
           "                       output goes off and a trip is latched\n"
           "  --state-dir DIR      keep the protection settings in DIR/protection.json:\n"
           "                       re-armed at start (the stricter of the file and the\n"
           "                       options), saved at every change, *SAV's setups in\n"
           "                       DIR/setups.json (without it they last for this run\n"
           "                       only) and the journal of every change in\n"
           "                       DIR/journal.db (none without it); the systemd unit:\n"
           "                       /var/lib/tavlo-scpid\n"
           "  --safe-state         with --state-dir: if the file says protection was armed,\n"
           "                       put the board in the safe state and exit (no server;\n"
           "                       the unit's ExecStopPost= after a crash or SIGKILL)\n"
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "Each connection and each VXI-11 link has its own error queue, status\n"
           "registers and slot (SYSTem:SLOT). Started by systemd with socket\n"
           "activation, it serves the socket it is given instead of --listen. SIGTERM,\n"
           "SIGINT or SIGHUP ends it cleanly; with protection armed, the board goes to\n"
           "the safe state first.\n";
}

Options parse_options(const std::vector<std::string> &args) {
    Options o;
    // Both builders return setters that hold a reference into o. o outlives the table because both
    // live until this function returns.
    auto flag = [](bool &to) { return [&to](const std::string &) { to = true; }; };
    auto text = [](auto &to) { return [&to](const std::string &v) { to = v; }; };
    // A parse helper that throws inside a setter ends parse_options with that Syntax error, and no
    // Options is returned.
    const common::Option options[] = {
        {"--help", 'h', false, flag(o.help)},
        {"--version", 'V', false, flag(o.version)},
        {"--listen", 0, true, text(o.listen)},
        common::port_option(o.port),
        common::slot_option(o.slot),
        {"--read-only", 0, false, flag(o.read_only)},
        {"--max-clients", 0, true, [&](const std::string &v) { o.max_clients = parse_count("--max-clients", v); }},
        {"--max-per-address", 0, true,
         [&](const std::string &v) { o.max_per_address = parse_count("--max-per-address", v); }},
        {"--idle-timeout", 0, true, [&](const std::string &v) { o.idle_timeout = parse_idle_timeout(v); }},
        {"--http", 0, true, text(o.http)},
        {"--http-host", 0, true, [&](const std::string &v) { o.http_hosts.push_back(parse_http_host(v)); }},
        {"--http-write", 0, false, flag(o.http_write)},
        {"--vxi11", 0, false, [&](const std::string &) { o.vxi11 = true; }},
        {"--no-vxi11", 0, false, [&](const std::string &) { o.vxi11 = false; }},
        {"--vxi11-port", 0, true, [&](const std::string &v) { o.vxi11_port = parse_vxi11_port(v); }},
        {"--mdns", 0, false, [&](const std::string &) { o.mdns = true; }},
        {"--no-mdns", 0, false, [&](const std::string &) { o.mdns = false; }},
        {"--watchdog", 0, true,
         [&](const std::string &v) {
             // Both bounds and the message's range come from the same Protection constants, so the
             // check and its wording cannot drift apart.
             o.watchdog = number_in("--watchdog", v, Protection::kMinDelay, Protection::kMaxDelay,
                                    range_text(Protection::kMinDelay, Protection::kMaxDelay, "seconds"));
         }},
        {"--max-temperature", 0, true,
         [&](const std::string &v) {
             // Parsed as a number rather than through integer_within, so the value comes back as a
             // double, unlike the counts above.
             o.max_temperature =
                 number_in("--max-temperature", v, Protection::kMinTemperature, Protection::kMaxTemperature,
                           range_text(Protection::kMinTemperature, Protection::kMaxTemperature, "degrees Celsius"));
         }},
        {"--state-dir", 0, true,
         [&](const std::string &v) {
             // An empty value is refused with a message of its own, which does not show the empty
             // text.
             if (v.empty()) usage("--state-dir: expected a directory");
             o.state_dir = v;
         }},
        {"--safe-state", 0, false, flag(o.safe_state)},
    };
    // Asks scan_options for no operands. Only the options in the table are taken.
    common::scan_options(args, options, {.operands = false});
    // --http-write and --http-host act only on the web page, so each is refused without --http
    // rather than silently ignored.
    if (o.http_write && !o.http) usage("--http-write needs --http ADDR:PORT");
    if (!o.http_hosts.empty() && !o.http) usage("--http-host needs --http ADDR:PORT");
    // Each of these arms a trip that turns every output off, which changes the board and cannot go
    // with --read-only.
    if (o.read_only && (o.watchdog || o.max_temperature))
        usage("--read-only sends nothing that changes the board: no --watchdog or --max-temperature");
    // --safe-state reads what the server kept in the state directory, so it cannot run without
    // one.
    if (o.safe_state && !o.state_dir) usage("--safe-state needs --state-dir DIR (where the server kept its state)");
    // --state-dir keeps protection settings, and --read-only arms none, so the two are refused
    // together.
    if (o.read_only && o.state_dir) usage("--read-only arms no protection: no --state-dir");
    return o;
}

}  // namespace tavlo::server
