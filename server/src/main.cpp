// tavlo-scpid: the board as a SCPI network instrument. Options, the board,
// and the one event loop that every network part of the server shares.
#include "board_access.h"
#include "http/web_server.h"
#include "net/scpi_server.h"
#include "options.h"
#include "protection/protection.h"

#include "tavlo_common/board.h"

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
    } catch (const server::UsageError &e) {
        return fail(std::string(e.what()) + "\nTry 'tavlo-scpid --help'.", 2);
    }
    if (options.help) {
        std::cout << server::help_text();
        return std::cout.flush() ? 0 : 1;
    }
    if (options.version) {
        std::cout << "tavlo-scpid " TAVLO_VERSION "\n";
        return std::cout.flush() ? 0 : 1;
    }
    auto listen = net::parse_endpoint(options.listen);
    if (!listen) return fail("--listen " + options.listen + ": expected ADDR:PORT such as 127.0.0.1:5025", 2);
    std::optional<boost::asio::ip::tcp::endpoint> http;
    try {
        if (options.http) http = web::parse_http_endpoint(*options.http);
    } catch (const std::invalid_argument &e) {
        return fail(e.what(), 2);
    }

    // The board: the adapter opened once, the slot chosen once; every later
    // call runs on the event loop's thread.
    uint8_t slot = 0;
    try {
        common::open_adapter(options.port);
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
    net::ScpiServer scpi(io, board, {*listen, options.max_clients});
    try {
        scpi.start(net::take_activated_socket());
    } catch (const boost::system::system_error &e) {
        return fail("cannot listen on " + options.listen + ": " + e.code().message(), 1);
    }
    auto bound = scpi.local_endpoint();
    std::cerr << "tavlo-scpid: listening on " << (bound.address().is_v6() ? "[" : "") << bound.address().to_string()
              << (bound.address().is_v6() ? "]" : "") << ":" << bound.port() << ", slot " << int(board.default_slot())
              << (board.read_only() ? ", read-only" : "") << std::endl;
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
            web::Options web_options{*http, options.http_write};
            web_options.scpi_port = bound.port();
            web_server.emplace(io, board, web_options);
        } catch (const boost::system::system_error &e) {
            return fail("cannot serve the web page on " + *options.http + ": " + e.code().message(), 1);
        }
        auto at = web_server->local_endpoint();
        std::cerr << "tavlo-scpid: web page on http://" << (at.address().is_v6() ? "[" : "") << at.address().to_string()
                  << (at.address().is_v6() ? "]" : "") << ":" << at.port() << "/"
                  << (options.http_write ? " (changes allowed)" : " (read-only)") << std::endl;
    }

    // SIGTERM, SIGINT: stop accepting, close the clients (the exchange in
    // progress always finishes first: exchanges run whole on this thread),
    // and leave the loop.
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code &ec, int signal) {
        if (ec) return;
        std::cerr << "tavlo-scpid: signal " << signal << ", stopping" << std::endl;
        scpi.stop();
        if (web_server) web_server->stop();
        io.stop();
    });
    io.run();
    return 0;
}
