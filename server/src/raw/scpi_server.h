// The raw SCPI socket server (as port 5025 of a network instrument): gives each TCP client a Session on the event
// loop; limits on unread replies.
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

namespace tavlo::raw {

inline constexpr const char *kTooManyClients = "-310,\"System error; too many clients\"\n";

struct ScpiServerOptions {
    boost::asio::ip::tcp::endpoint listen;
    // The socket systemd handed over, served instead of listen (-1: none).
    int activated_fd = -1;
    // A client that sends nothing for this long is closed (0: never, as instruments keep idle sessions).
    std::chrono::seconds idle_timeout{0};
    // Unread replies beyond each connection's own share come from here (null: no shared limit).
    net::BufferBudget *buffers = nullptr;
};

class ScpiServer : public net::FrontEnd {
public:
    // Each connection takes a place from clients (--max-clients, --max-per-address).
    ScpiServer(boost::asio::io_context &io, server::Instrument &instrument, net::Clients &clients,
               ScpiServerOptions options);
    ~ScpiServer() override;

    // Listens on options.listen (SO_REUSEADDR), or on the activated socket.
    void start() override;
    void stop() override;
    // "listening on ADDR:PORT, slot N[, read-only], <adapter port>"
    std::string description() const override;
    // Raw connections open now.
    size_t clients() const override;
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    struct Impl;  // public so the connections in the .cpp can name it

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::raw
