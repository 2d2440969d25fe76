// One listening socket of a front end: accepts on the event loop, gives every connection TCP keepalive, takes what
// the client may hold from the server's Clients, refuses with a log line (at most one a second), pauses and logs
// when descriptors run out, and stops.
#pragma once

#include "net/clients.h"
#include "net/log_limit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tavlo::net {

// A peer that vanished (powered off, cable pulled) is noticed after idle + count x interval: one minute.
struct KeepAlive {
    std::chrono::seconds idle{30};
    std::chrono::seconds interval{10};
    int count = 3;
};

// SO_KEEPALIVE with TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT; a socket the peer reset already is left as it is.
void keep_alive(boost::asio::ip::tcp::socket &socket, const KeepAlive &keepalive = {});

// The listening socket handed over by systemd's socket activation (LISTEN_PID/LISTEN_FDS), or -1 when the server
// was not started that way. Clears those variables, so children do not take the socket.
int take_activated_socket();

struct Accepted {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint peer;  // as accept() gave it (a client that reset already has none to ask)
    Clients::Hold hold;
};

class Listener {
public:
    struct Options {
        // The start of its log lines after "tavlo-scpid: ": "" (raw SCPI), "http: ", "VXI-11 core channel ".
        std::string log_name;
        // What each connection holds: always a connection, and places (1 for a raw SCPI connection).
        size_t places = 0;
        // A taken connection.
        std::function<void(Accepted)> accepted;
        // A refused one gets its last word here (a SCPI error, a 503) before it is closed; unset: closed at once.
        std::function<void(boost::asio::ip::tcp::socket)> refused;
    };

    Listener(boost::asio::io_context &io, Clients &clients, Options options);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds at (SO_REUSEADDR), or takes over activated_fd when it is not -1, and starts accepting. Throws
    // boost::system::system_error when the address cannot be bound.
    void start(const boost::asio::ip::tcp::endpoint &at, int activated_fd = -1);
    // Stops accepting; connections already taken are their front end's.
    void stop();
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // A front end's own refusal of a connection it was given (the same log line and last word).
    void refuse(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint &peer,
                const std::string &why);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::net
