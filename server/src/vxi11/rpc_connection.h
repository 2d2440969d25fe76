// One TCP connection of an RPC channel on the event loop: records in, one call
// handled at a time, replies out in order. A client that sends faster than it
// reads its replies is paused, so its memory stays bounded; one slow client
// never holds up the others.
#pragma once

#include "rpc_message.h"

#include "net/buffer_budget.h"
#include "net/listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace tavlo::vxi11 {

// The longest record taken: a device_write of kMaxRecvSize and more, so that a longer one is still answered (with
// kParameterError); a client that sends a longer record is closed.
inline constexpr size_t kMaxRecord = 1024 * 1024;

// What every connection of a channel is held to.
struct ConnectionLimits {
    // A connection that sends nothing for this long, with no call in hand, is closed (0: never).
    std::chrono::seconds idle_timeout{0};
    // Bytes read ahead beyond each connection's own share come from here (null: no shared limit).
    net::BufferBudget *buffers = nullptr;
};

class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
public:
    RpcConnection(net::Accepted accepted, std::string channel, const ConnectionLimits &limits);
    virtual ~RpcConnection() = default;

    void start();
    // Closes the socket once; ends every wait (closed() runs) and calls on_closed.
    void close(const std::string &why);
    bool is_open() const { return !closed_; }
    // The client's address without its port.
    const std::string &peer_address() const { return address_; }
    const boost::asio::ip::tcp::endpoint &peer_endpoint() const { return endpoint_; }
    std::function<void()> on_closed;

protected:
    // One call's record: the handler must end it with reply() or skip(), now or later.
    virtual void handle(std::string record) = 0;
    virtual void closed() {}
    // The reply to the call in hand (a framed record), then the next call.
    void reply(std::string framed);
    // The call in hand gets no reply (not a call message), then the next call.
    void skip();
    boost::asio::ip::tcp::socket &socket() { return socket_; }
    const std::string &peer() const { return peer_; }

private:
    void read();
    void next();
    void write();
    void watch_idle();

    boost::asio::ip::tcp::socket socket_;
    net::Clients::Hold hold_;  // its connection, given back as it closes
    boost::asio::ip::tcp::endpoint endpoint_;
    std::string channel_, peer_, address_;
    std::chrono::seconds idle_timeout_;
    boost::asio::steady_timer idle_;
    net::BufferBudget::Share input_share_;  // the bytes read and not yet handled
    RecordReader reader_{kMaxRecord};
    std::array<char, 16384> input_{};
    std::deque<std::string> replies_;
    size_t reply_bytes_ = 0;
    bool reading_ = false, writing_ = false, busy_ = false, closed_ = false;
};

}  // namespace tavlo::vxi11
