// tavlo-scpid's web side: the live page, its events, /api/board, /api/set and /metrics on the server's event loop.
#pragma once

#include "instrument/instrument.h"
#include "net/clients.h"
#include "net/front_end.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::web {

struct Options {
    boost::asio::ip::tcp::endpoint endpoint;
    bool write = false;  // --http-write: the page may change outputs
    // --http-host: names besides the listening address's literals and "localhost" that requests may ask for.
    std::vector<std::string> hosts;
    size_t max_viewers = 32;
    // Events a viewer may fall behind by (besides the socket's own buffer) before it is dropped.
    size_t viewer_backlog = 256 * 1024;
    // The SCPI server's port, named in /lxi/identification (0: not named).
    unsigned short scpi_port = 0;
};

class WebServer : public net::FrontEnd {
public:
    // Serves on io (runs nothing itself) once started; the board's calls go through instrument, on io's thread.
    // Each connection counts against its address's connections in clients.
    WebServer(boost::asio::io_context &io, server::Instrument &instrument, net::Clients &clients,
              const Options &options);
    ~WebServer() override;
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds and starts serving.
    void start() override;
    // Stops accepting and closes every connection, so io.run() can return.
    void stop() override;
    // "web page on http://ADDR:PORT/ (changes allowed|read-only)"
    std::string description() const override;
    // Its connections: viewers and requests under way.
    size_t clients() const override;
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::web
