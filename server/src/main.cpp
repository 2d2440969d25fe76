// tavlo-scpid: the board as a SCPI network instrument. Options, the board,
// and the one event loop that every network part of the server shares.
//
// Errors at start-up: a refused option, address or slot and a board that does
// not answer come as common::Error (its exit status: 2 the request, 1 the bus);
// a socket that cannot be bound as Asio's boost::system::system_error. main
// is the one place that reports them.
#include "board_access.h"
#include "discovery/announce.h"
#include "http/web_server.h"
#include "net/endpoint.h"
#include "net/scpi_server.h"
#include "options.h"
#include "protection/protection.h"
#include "vxi11/portmap.h"
#include "vxi11/server.h"

#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"
#include "tavlo_common/port.h"
#include "tavlo_version.h"

#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>

using namespace tavlo;

namespace {

int fail(const std::string &text, int status) {
    std::cerr << "tavlo-scpid: " << text << "\n";
    return status;
}

}  // namespace

int main(int argc, char **argv) {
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
    server::BoardAccess board(slot, options.read_only);

    boost::asio::io_context io;
    // The watchdog and the over-temperature level: the server's, for every client (board.protection()).
    server::Protection protection(io, board);
    try {
        if (options.max_temperature) protection.set_temperature_limit(options.max_temperature);
    } catch (const common::Error &e) {
        return fail("--max-temperature: " + std::string(e.what()), 1);
    }
    if (options.watchdog) {
        protection.set_watchdog_delay(*options.watchdog);
        protection.set_watchdog(true);
    }
    // Raw connections and VXI-11 links count together against --max-clients.
    std::optional<vxi11::Server> vxi;
    net::ScpiServerOptions scpi_options;
    scpi_options.listen = listen;
    scpi_options.max_clients = options.max_clients;
    scpi_options.idle_timeout = std::chrono::seconds(options.idle_timeout);
    scpi_options.other_clients = [&vxi] { return vxi ? vxi->links() : 0; };
    net::ScpiServer scpi(io, board, scpi_options);
    try {
        scpi.start(net::take_activated_socket());
    } catch (const boost::system::system_error &e) {
        return fail("cannot listen on " + options.listen + ": " + e.code().message(), 1);
    }
    auto bound = scpi.local_endpoint();
    std::cerr << "tavlo-scpid: listening on " << net::endpoint_text(bound) << ", slot " << int(board.default_slot())
              << (board.read_only() ? ", read-only" : "") << ", " << common::opened_port().text() << std::endl;

    // VXI-11 on the raw listener's address (the socket systemd handed over included), registered with rpcbind.
    std::optional<vxi11::PortmapRegistration> portmap;
    if (options.vxi11) {
        vxi11::ServerOptions vxi_options;
        vxi_options.core = boost::asio::ip::tcp::endpoint(bound.address(), options.vxi11_port);
        vxi_options.max_clients = options.max_clients;
        vxi_options.other_clients = [&scpi] { return scpi.clients(); };
        vxi.emplace(io, board, vxi_options);
        try {
            vxi->start();
        } catch (const boost::system::system_error &e) {
            return fail("cannot serve VXI-11 on " + bound.address().to_string() + " port " +
                            std::to_string(options.vxi11_port) + ": " + e.code().message(),
                        1);
        }
        std::cerr << "tavlo-scpid: VXI-11 core channel on port " << vxi->core_port() << ", abort channel on port "
                  << vxi->abort_port() << " (device inst0)" << std::endl;
        portmap.emplace(vxi->core_port());
    }
    if (options.watchdog || options.max_temperature) {
        std::cerr << "tavlo-scpid: protection:";
        if (options.watchdog) std::cerr << " watchdog " << *options.watchdog << " s";
        if (options.max_temperature)
            std::cerr << (options.watchdog ? "," : "") << " over-temperature above " << *options.max_temperature
                      << " C";
        std::cerr << std::endl;
    }

    // The web page and /metrics (server/src/http/) start here: they get this
    // io_context and the same BoardAccess, so their board calls are
    // serialised with the SCPI clients' on this one thread.
    std::optional<web::WebServer> web_server;
    if (http) {
        try {
            // Under --read-only the page is read-only too: it gets no token.
            web::Options web_options{*http, options.http_write && !options.read_only, options.http_hosts};
            web_options.scpi_port = bound.port();
            web_server.emplace(io, board, web_options);
        } catch (const boost::system::system_error &e) {
            return fail("cannot serve the web page on " + *options.http + ": " + e.code().message(), 1);
        }
        std::cerr << "tavlo-scpid: web page on http://" << net::endpoint_text(web_server->local_endpoint()) << "/"
                  << (options.http_write && !options.read_only ? " (changes allowed)" : " (read-only)") << std::endl;
    }

    // mDNS/DNS-SD (server/src/discovery/): announced while this process serves.
    auto log = [](const std::string &line) { std::cerr << "tavlo-scpid: " + line + "\n" << std::flush; };
    discovery::Mdns mdns(log);
    discovery::announce(mdns, options.mdns,
                        {bound, web_server ? std::optional(web_server->local_endpoint()) : std::nullopt,
                         portmap && portmap->registered()},
                        board, log);

    // SIGTERM, SIGINT: stop accepting, close the clients (the exchange in
    // progress always finishes first: exchanges run whole on this thread),
    // and leave the loop.
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code &ec, int signal) {
        if (ec) return;
        std::cerr << "tavlo-scpid: signal " << signal << ", stopping" << std::endl;
        scpi.stop();
        if (vxi) vxi->stop();
        if (web_server) web_server->stop();
        mdns.stop();
        io.stop();
    });
    // Every handler answers for its own request or connection; an exception that still gets here ends only
    // the handler it came from, and the server goes on.
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception &e) {
            std::cerr << "tavlo-scpid: a handler failed, going on: " << e.what() << std::endl;
        }
    }
    return 0;
}
