// tavlo-scpid's VXI-11 side: the core channel (create_link, device_write,
// device_read and the rest) and the abort channel on the server's event loop,
// each link a SCPI session of its own, beside the raw SCPI listener.
#pragma once

#include "instrument/instrument.h"
#include "net/buffer_budget.h"
#include "net/clients.h"
#include "net/front_end.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tavlo::vxi11 {

struct ServerOptions {
    // The core channel's address and port (port 0: the system chooses); the abort channel takes a port of the
    // system's on the same address.
    boost::asio::ip::tcp::endpoint core;
    // A connection (core or abort) or a link that sends nothing for this long is closed (0: never).
    std::chrono::seconds idle_timeout{0};
    // Records read ahead beyond each connection's own share come from here (null: no shared limit).
    net::BufferBudget *buffers = nullptr;
};

class Server : public net::FrontEnd {
public:
    // Each link takes a place from clients (create_link beyond fails with kOutOfResources), each connection a
    // connection of its address.
    Server(boost::asio::io_context &io, server::Instrument &instrument, net::Clients &clients, ServerOptions options);
    ~Server() override;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds both channels.
    void start() override;
    // Stops accepting and closes every connection (their links and the lock end with them).
    void stop() override;
    // "VXI-11 core channel on port N, abort channel on port M (device inst0)"
    std::string description() const override;
    // Its links.
    size_t clients() const override;
    unsigned short core_port() const;
    unsigned short abort_port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::vxi11
