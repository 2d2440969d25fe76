// tavlo-scpid: the board as a SCPI network instrument. Options, the board,
// and the one event loop that every network part of the server shares.
//
// Errors at start-up: a refused option, address or slot and a board that does
// not answer come as common::Error (its exit status: 2 the request, 1 the bus);
// a socket that cannot be bound as Asio's boost::system::system_error. main
// is the one place that reports them.
#include "discovery/from_options.h"
#include "http/web_server.h"
#include "net/buffer_budget.h"
#include "net/clients.h"
#include "log/log.h"
#include "instrument/instrument.h"
#include "local/local_server.h"
#include "net/endpoint.h"
#include "net/front_end.h"
#include "net/listener.h"
#include "options.h"
#include "protection/protection.h"
#include "raw/scpi_server.h"
#include "state/keeper.h"
#include "state/safe_exit.h"
#include "vxi11/portmap.h"
#include "vxi11/server.h"

#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"
#include "tavlo_common/names_file.h"
#include "tavlo_common/port.h"
#include "tavlo_version.h"

#include <boost/asio/signal_set.hpp>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

using namespace tavlo;

namespace {

int fail(const std::string &text, int status) {
    server::log_safety(text);
    return status;
}

// Every line, the last ones included, written before the process ends; a sink that stays blocked is given up
// after a second, so the exit never waits on it.
struct LogFlushedAtExit {
    ~LogFlushedAtExit() { server::log_flush(std::chrono::seconds(1)); }
};

}  // namespace

int main(int argc, char **argv) {
    LogFlushedAtExit flush_log;
    server::Options options;
    try {
        options = server::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const common::Error &e) {
        return fail(std::string(e.what()) + "\nTry 'tavlo-scpid --help'.", e.exit_status());
    }
    if (options.help) {
        std::cout << server::help_text();
        return std::cout.flush() ? 0 : 1;
    }
    if (options.version) {
        std::cout << "tavlo-scpid " TAVLO_VERSION_TEXT "\n";
        return std::cout.flush() ? 0 : 1;
    }
    if (options.safe_state) return server::safe_state_after_exit(options);
    // The addresses, the adapter and the slot: every refusal is a common::Error with its exit status.
    boost::asio::ip::tcp::endpoint listen;
    std::optional<boost::asio::ip::tcp::endpoint> http;
    uint8_t slot = 0;
    try {
        listen = net::parse_endpoint(options.listen, {"--listen", "127.0.0.1:5025"});
        if (options.http) http = net::parse_endpoint(*options.http, {"--http", "127.0.0.1:8080", true});
        // The board: the adapter opened once, the slot chosen once; every later
        // call runs on the event loop's thread.
        common::open_adapter(options.port);
        // One owner per bus: another server, the console and direct tools are refused while this one runs.
        common::claim_bus();
        // The server writes the board for all its clients (other programs reach it through the server): the
        // channels' limits it read or wrote stay known, so a setting costs its write alone.
        common::memory::keep_limits(true);
        slot = common::choose_slot(options.slot);
    } catch (const common::Error &e) {
        return fail(e.what(), e.exit_status());
    }
    // Buffers of 256 KiB and more (records and lines of up to 1 MiB) are mapped of their own and go back to the
    // system when freed: without a fixed threshold glibc raises it after such frees, and the heap keeps what a burst
    // of large records took.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    boost::asio::io_context io;
    // Taken from here on (a signal before the loop runs waits for it), so that protection armed at start is
    // never left by a default SIGTERM death.
    boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
    // The board as every front end reaches it, with its rules, protection and monitor.
    server::Instrument instrument(io, slot, options.read_only);
    // The watchdog and the over-temperature level given here are the administrator's: clients may tighten them.
    try {
        instrument.administer({options.watchdog, options.max_temperature, "the command line"});
    } catch (const common::Error &e) {
        return fail("--max-temperature: " + std::string(e.what()), 1);
    }
    // From here on, however main ends, armed protection leaves the board in the safe state.
    server::SafeStateAtExit safe_at_exit(instrument.protection_of_server());
    // The lab's channel names: every client meets this one list while the server runs. A file the lab broke
    // keeps no one from the board: its error answers whoever asks for the names.
    instrument.keep_names(common::names_file(options.state_dir));
    if (const auto &problem = instrument.names_keeper()->problem())
        server::log_safety("channel names: " + std::string(problem->what()) +
                           "; no name can be given until the file is fixed");
    std::optional<server::ProtectionKeeper> keeper;
    try {
        if (options.state_dir) keeper.emplace(instrument.protection_of_server(), server::StateFile(*options.state_dir));
        // *SAV's setups outlive the server beside the protection settings; without a state dir, only its run.
        if (options.state_dir) instrument.setups().keep_in(*options.state_dir);
    } catch (const common::Error &e) {
        return fail(std::string("--state-dir: ") + e.what(), 1);
    }
    // The journal of every change lives beside the kept protection; without a state directory none is kept.
    try {
        if (options.state_dir)
            instrument.keep_journal(std::make_unique<server::Journal>(
                server::Journal::Options{.path = journal::file_in(*options.state_dir)}));
    } catch (const common::Error &e) {
        return fail(std::string("--state-dir: ") + e.what(), 1);
    }
    instrument.journal_server("start", "tavlo-scpid " TAVLO_VERSION_TEXT ", pid " + std::to_string(getpid()) +
                                           ", slot " + std::to_string(slot) + ", " + common::opened_port().text());
    // Every front end's clients: --max-clients places (raw connections and VXI-11 links) for all, and what one
    // address may hold (--max-per-address); the bytes that connections buffer beyond their own share, together.
    net::Clients clients(options.max_clients, options.max_per_address);
    net::BufferBudget buffers;
    auto idle_timeout = std::chrono::seconds(options.idle_timeout);

    // The front ends, started in this order (VXI-11 serves on the raw listener's address), each logging what it
    // serves, stopped together.
    std::vector<std::unique_ptr<net::FrontEnd>> front_ends;
    auto start = [&](std::unique_ptr<net::FrontEnd> front_end, const std::string &failure) {
        try {
            front_end->start();
        } catch (const boost::system::system_error &e) {
            fail(failure + ": " + e.code().message(), 1);
            return false;
        }
        server::log_safety(front_end->description());
        front_ends.push_back(std::move(front_end));
        return true;
    };

    // The programs of this computer (tavlo, the Python package, libTAVLOBoard) reach the board through the local
    // socket while this server owns the bus; first, so that it is there once the listening line is.
    if (auto file = local::SocketFile::for_port(std::getenv("KORVAN_PORT"))) {
        std::string path = file->path();
        if (!start(std::make_unique<local::LocalServer>(io, instrument, std::move(*file)),
                   "cannot serve the local socket " + path))
            return 1;
    }

    raw::ScpiServerOptions raw_options{listen, net::take_activated_socket(), idle_timeout, &buffers};
    auto raw_server = std::make_unique<raw::ScpiServer>(io, instrument, clients, raw_options);
    auto &scpi = *raw_server;
    if (!start(std::move(raw_server), "cannot listen on " + options.listen)) return 1;
    auto bound = scpi.local_endpoint();

    // VXI-11 on the raw listener's address (the socket systemd handed over included), registered with rpcbind.
    std::optional<vxi11::PortmapRegistration> portmap;
    if (options.vxi11) {
        vxi11::ServerOptions vxi_options;
        vxi_options.core = boost::asio::ip::tcp::endpoint(bound.address(), options.vxi11_port);
        vxi_options.idle_timeout = idle_timeout;
        vxi_options.buffers = &buffers;
        auto vxi = std::make_unique<vxi11::Server>(io, instrument, clients, vxi_options);
        auto &core = *vxi;
        if (!start(std::move(vxi), "cannot serve VXI-11 on " + bound.address().to_string() + " port " +
                                       std::to_string(options.vxi11_port)))
            return 1;
        portmap.emplace(io, core.core_port());
    }
    if (std::string armed = server::settings_of(instrument.protection_of_server()).text(); !armed.empty())
        server::log_safety("protection: " + armed);

    // The web page and /metrics (server/src/http/): this io_context and the same BoardAccess, so their board
    // calls are serialised with the SCPI clients' on this one thread.
    std::optional<boost::asio::ip::tcp::endpoint> web_endpoint;
    if (http) {
        // Under --read-only the page is read-only too: it gets no token.
        web::Options web_options{*http, options.http_write && !options.read_only, options.http_hosts};
        web_options.scpi_port = bound.port();
        auto web_server = std::make_unique<web::WebServer>(io, instrument, clients, web_options);
        auto &page = *web_server;
        if (!start(std::move(web_server), "cannot serve the web page on " + *options.http)) return 1;
        web_endpoint = page.local_endpoint();
    }

    // After the listening line, which comes first.
    server::log_line(instrument.journal() ? "journal: " + instrument.journal()->path()
                                          : std::string("journal: off (no --state-dir)"));

    // mDNS/DNS-SD (server/src/discovery/): announced while this process serves.
    auto log = [](const std::string &line) { server::log_line(line); };
    discovery::Mdns mdns(log);
    // _vxi-11._tcp while VXI-11 serves: the portmapper's entry follows within seconds once rpcbind runs.
    discovery::announce(mdns, options.mdns, {bound, web_endpoint, portmap.has_value()}, instrument.board(), log);

    // SIGTERM, SIGINT, SIGHUP: stop accepting, close the clients (the exchange in
    // progress always finishes first: exchanges run whole on this thread),
    // and leave the loop.
    signals.async_wait([&](const boost::system::error_code &ec, int signal) {
        if (ec) return;
        size_t served = 0;
        for (const auto &f : front_ends) served += f->clients();
        server::log_safety("signal " + std::to_string(signal) + ", stopping (" + std::to_string(served) + " clients)");
        for (const auto &f : front_ends) f->stop();
        mdns.stop();
        io.stop();
    });
    // Every handler answers for its own request or connection; an exception that still gets here ends only
    // the handler it came from, and the server goes on. Anything else ends the server, safe state first.
    int status = 0;
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception &e) {
            server::log_safety("a handler failed, going on: " + std::string(e.what()));
        } catch (...) {
            server::log_safety("a handler failed with an unknown exception: stopping");
            status = 1;
            break;
        }
    }
    // An output left on makes the exit a failure, for systemd and whoever runs it.
    if (!safe_at_exit.run()) status = 1;
    instrument.journal_server("exit", status ? "stopped after a failure" : "stopped");
    server::log_safety(status ? "stopped after a failure" : "stopped");
    return status;
}
