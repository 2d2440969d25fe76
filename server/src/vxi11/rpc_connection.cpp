// An RPC channel's connection: records, calls one at a time, replies in order.
#include "rpc_connection.h"
#include "log/log.h"

#include "net/endpoint.h"

#include "net/reply_backlog.h"

#include <boost/asio/write.hpp>


namespace tavlo::vxi11 {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Calls read ahead before reading pauses until they are handled.
constexpr size_t kMaxQueuedCalls = 8;

}  // namespace

RpcConnection::RpcConnection(net::Accepted accepted, std::string channel, const ConnectionLimits &limits)
    : socket_(std::move(accepted.socket)),
      hold_(std::move(accepted.hold)),
      endpoint_(accepted.peer),
      channel_(std::move(channel)),
      peer_(net::endpoint_text(accepted.peer)),
      address_(accepted.peer.address().to_string()),
      idle_timeout_(limits.idle_timeout),
      idle_(socket_.get_executor()),
      input_share_(limits.buffers ? limits.buffers->share() : net::BufferBudget::Share()) {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
}

void RpcConnection::start() {
    watch_idle();
    read();
}

void RpcConnection::watch_idle() {
    if (idle_timeout_.count() == 0 || closed_) return;
    idle_.expires_after(idle_timeout_);
    idle_.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_) return;
        // Re-armed after this wait had expired (a call answered in the same turn): its own wait decides.
        if (self->idle_.expiry() > std::chrono::steady_clock::now()) return;
        // A call in hand (waiting for the lock or for a reply) is the server's turn, not the client's silence.
        if (self->busy_) return self->watch_idle();
        self->close("idle for " + std::to_string(self->idle_timeout_.count()) + " s");
    });
}

void RpcConnection::read() {
    if (reading_ || closed_) return;
    if (reader_.records() >= kMaxQueuedCalls || reader_.buffered() > kMaxRecord) return;  // resumed by next()
    reading_ = true;
    // Waits for bytes, then reads what is there: a client in lockstep sends its next call only after the reply,
    // so reading at once (as async_read_some would try first) mostly finds nothing and costs a system call.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        self->reading_ = false;
        if (self->closed_) return;
        if (ec) return self->close(ec.message());
        size_t n = self->socket_.read_some(boost::asio::buffer(self->input_), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return self->read();
        if (ec) return self->close(ec == boost::asio::error::eof ? "closed by the client" : ec.message());
        self->watch_idle();
        if (!self->reader_.feed(std::string_view(self->input_.data(), n)))
            return self->close("a record longer than 1 MiB");
        if (!self->input_share_.resize(self->reader_.buffered()))
            return self->close("a record while the buffers of all connections are full");
        self->next();
        self->read();
    });
}

void RpcConnection::next() {
    if (busy_ || closed_ || reply_bytes_ > net::kReplyBacklog) return;
    auto record = reader_.next();
    input_share_.resize(reader_.buffered());
    read();
    if (!record) return;
    busy_ = true;
    handle(std::move(*record));
}

void RpcConnection::reply(std::string framed) {
    if (closed_) return;
    reply_bytes_ += framed.size();
    replies_.push_back(std::move(framed));
    write();
    skip();
}

void RpcConnection::skip() {
    busy_ = false;
    // The client's silence starts when its call is answered: a call that waited for the lock nearly the idle
    // limit must leave the client its time for the next one.
    watch_idle();
    // At once: the calls read ahead are at most kMaxQueuedCalls, so the nesting stays shallow.
    next();
}

void RpcConnection::write() {
    if (writing_ || replies_.empty() || closed_) return;
    writing_ = true;
    boost::asio::async_write(socket_, boost::asio::buffer(replies_.front()),
                             [self = shared_from_this()](error_code ec, size_t) {
                                 self->writing_ = false;
                                 if (self->closed_) return;
                                 if (ec) return self->close(ec.message());
                                 self->reply_bytes_ -= self->replies_.front().size();
                                 self->replies_.pop_front();
                                 self->write();
                                 self->next();
                             });
}

void RpcConnection::close(const std::string &why) {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_.cancel();
    input_share_.resize(0);
    hold_.release();
    closed();
    server::log_line("VXI-11 " + channel_ + " connection from " + peer_ + " closed (" + why + ")");
    auto done = std::move(on_closed);
    if (done) done();
}

}  // namespace tavlo::vxi11
