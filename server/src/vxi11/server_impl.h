// What the VXI-11 channels share: the links by number, the connections, the
// waits for the device lock.
#pragma once

#include "link.h"
#include "server.h"

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <set>

namespace tavlo::vxi11 {

class CoreConnection;
class RpcConnection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(boost::asio::io_context &io, server::BoardAccess &board, ServerOptions options)
        : io(io), board(board), options(std::move(options)), core(io), abort(io), retry(io) {}

    void accept(boost::asio::ip::tcp::acceptor &acceptor, bool core_channel);

    // A new link's number: positive, below 2^31 (it travels as a 32-bit long), not in use.
    long new_link_number();
    // Whether clients may take another link.
    bool room_for_link() const;
    // After the device lock is given up: the waits for it, oldest first, go on while it is free for them.
    void lock_released();
    // device_abort: ends the wait of link lid; false when there is no such link.
    bool abort_link(long lid);

    boost::asio::io_context &io;
    server::BoardAccess &board;
    ServerOptions options;
    boost::asio::ip::tcp::acceptor core, abort;
    boost::asio::steady_timer retry;
    std::set<std::shared_ptr<RpcConnection>> connections;
    // Each link and the connection it belongs to.
    std::map<long, std::weak_ptr<CoreConnection>> links;
    long last_link = 0;
    uint64_t last_wait = 0;  // orders the waits
    bool stopped = false;
};

}  // namespace tavlo::vxi11
