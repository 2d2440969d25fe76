// What the VXI-11 channels share: the links by number, the connections, the
// waits for the device lock.
#pragma once

#include "link.h"
#include "link_numbers.h"
#include "server.h"

#include "net/listener.h"
#include "net/log_limit.h"

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <optional>
#include <set>

namespace tavlo::vxi11 {

class CoreConnection;
class RpcConnection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(boost::asio::io_context &io, server::Instrument &instrument, net::Clients &clients, ServerOptions options)
        : io(io),
          instrument(instrument),
          clients(clients),
          options(std::move(options)),
          core(io, clients, listener_options(true)),
          abort(io, clients, listener_options(false)) {}

    net::Listener::Options listener_options(bool core_channel);
    void accepted(net::Accepted accepted, bool core_channel);

    // A new link's number: positive, below 2^31 (it travels as a 32-bit long), not in use, not guessable from
    // the numbers other links were given, not given before (LinkNumbers).
    long new_link_number();
    // A place for a new link of the client at peer, or nullopt (logged) when the server or that address is full.
    std::optional<net::Clients::Hold> link_place(const boost::asio::ip::tcp::endpoint &peer);
    // After the device lock is given up: the waits for it, oldest first, go on while it is free for them.
    void lock_released();
    // Link lid as the instrument knows its client (the lock is held by link number).
    static server::Client link_client(long lid, std::string address = {}) {
        return {server::FrontEnd::Vxi11, std::move(address), uint64_t(lid)};
    }
    // device_abort from the host at from: ends the wait of link lid; false when there is no such link or its
    // client is another host (a client may abort only its own calls).
    bool abort_link(long lid, const boost::asio::ip::address &from);

    boost::asio::io_context &io;
    server::Instrument &instrument;
    net::Clients &clients;
    ServerOptions options;
    net::Listener core, abort;
    std::set<std::shared_ptr<RpcConnection>> connections;
    // Each link and the connection it belongs to; the place each holds.
    std::map<long, std::weak_ptr<CoreConnection>> links;
    std::map<long, net::Clients::Hold> places;
    net::LogLimit link_refusals;
    LinkNumbers link_numbers;
    uint64_t last_wait = 0;  // orders the waits
    bool stopped = false;
};

}  // namespace tavlo::vxi11
