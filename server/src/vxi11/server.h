// tavlo-scpid's VXI-11 side: the core channel (create_link, device_write,
// device_read and the rest) and the abort channel on the server's event loop,
// each link a SCPI session of its own, beside the raw SCPI listener.
#pragma once

#include "board_access.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace tavlo::vxi11 {

struct ServerOptions {
    // The core channel's address and port (port 0: the system chooses); the abort channel takes a port of the
    // system's on the same address.
    boost::asio::ip::tcp::endpoint core;
    // Links and the clients counted by other_clients (raw connections) served at once; create_link beyond fails
    // with kOutOfResources.
    size_t max_clients = 32;
    std::function<size_t()> other_clients;
    // Called on the loop as each call on a link arrives (a client is active).
    std::function<void()> on_command;
};

class Server {
public:
    Server(boost::asio::io_context &io, server::BoardAccess &board, ServerOptions options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds both channels. Throws boost::system::system_error when an address cannot be bound.
    void start();
    // Stops accepting and closes every connection (their links and the lock end with them).
    void stop();
    unsigned short core_port() const;
    unsigned short abort_port() const;
    size_t links() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::vxi11
