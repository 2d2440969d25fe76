// The SCPI socket server: accepts TCP clients on the event loop and gives
// each a Session; limits on clients and unread replies.
#pragma once

#include "board_access.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tavlo::net {

inline constexpr const char *kTooManyClients = "-310,\"System error; too many clients\"\n";

struct ScpiServerOptions {
    boost::asio::ip::tcp::endpoint listen;
    size_t max_clients = 32;
    // Clients served elsewhere (VXI-11 links) that count against max_clients too.
    std::function<size_t()> other_clients;
    // A client that sends nothing for this long is closed (0: never, as instruments keep idle sessions).
    std::chrono::seconds idle_timeout{0};
};

// The listening socket handed over by systemd's socket activation
// (LISTEN_PID/LISTEN_FDS), or -1 when the server was not started that way.
// Clears those variables, so children do not take the socket.
int take_activated_socket();

class ScpiServer {
public:
    ScpiServer(boost::asio::io_context &io, server::BoardAccess &board, ScpiServerOptions options);
    ~ScpiServer();

    // Listens on options.listen (SO_REUSEADDR), or on fd when it is not -1.
    // Throws boost::system::system_error when the address cannot be bound.
    void start(int activated_fd = -1);
    // Stops accepting and closes every connection.
    void stop();
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Raw connections open now (the VXI-11 links count against the same limit).
    size_t clients() const;

    struct Impl;  // public so the connections in the .cpp can name it

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::net
