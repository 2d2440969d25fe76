// The client's interrupt channel: device_intr_srq calls out, its replies read and dropped.
#include "intr_channel.h"

#include "rpc_message.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace tavlo::vxi11 {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Upper bound on the bytes of calls queued but not yet written; once call_bytes_ is above it, srq
// drops new calls, so a client that stops reading cannot make the queue grow without bound.
constexpr size_t kMaxPendingCalls = 64 * 1024;

}  // namespace

IntrChannel::IntrChannel(boost::asio::io_context &io, tcp::endpoint client, uint32_t program, uint32_t version)
    : socket_(io), timer_(io), client_(client), program_(program), version_(version) {}

void IntrChannel::connect(std::function<void(bool)> done) {
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    // If the connect is still pending after 3 seconds, the timer closes the socket, so
    // async_connect completes with an error and done(false) runs.
    timer_.expires_after(std::chrono::seconds(3));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->close();  // the connect below ends with an error
    });
    socket_.async_connect(client_, [self = shared_from_this(), finish](error_code ec) {
        self->timer_.cancel();
        // The is_open check catches the case where the timer closed the socket just as the connect
        // succeeded.
        if (ec || !self->socket_.is_open()) {
            self->close();
            return (*finish)(false);
        }
        self->open_ = true;
        error_code ignored;
        self->socket_.set_option(tcp::no_delay(true), ignored);
        // Reading starts before done(true), so the client's replies are consumed from the first
        // call on.
        self->drain();
        (*finish)(true);
    });
}

void IntrChannel::srq(const std::string &handle) {
    // Calls made before the connect or after a close are dropped silently.
    if (!open_ || call_bytes_ > kMaxPendingCalls) return;
    Device_SrqParms args{};
    args.handle.handle_len = u_int(handle.size());
    args.handle.handle_val = const_cast<char *>(handle.data());
    std::string call = call_message(++xid_, program_, version_, 30, xdr_proc(xdr_Device_SrqParms), &args);
    if (call.empty()) return;
    call_bytes_ += call.size();
    calls_.push_back(std::move(call));
    write();
}

void IntrChannel::write() {
    // Only one async_write runs at a time; the queue's front stays in place until its write
    // completes, because the buffer points into it.
    if (writing_ || calls_.empty() || !open_) return;
    writing_ = true;
    boost::asio::async_write(socket_, boost::asio::buffer(calls_.front()),
                             [self = shared_from_this()](error_code ec, size_t) {
                                 self->writing_ = false;
                                 if (ec || !self->open_) return self->close();
                                 // The front is the call that was just written: only this handler
                                 // pops, and a close in the meantime returns above.
                                 self->call_bytes_ -= self->calls_.front().size();
                                 self->calls_.pop_front();
                                 self->write();
                             });
}

// The client's RPC server may answer each call; the answers mean nothing here, but left unread they would fill the
// socket.
void IntrChannel::drain() {
    socket_.async_read_some(boost::asio::buffer(discard_), [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->close();
        self->drain();
    });
}

void IntrChannel::close() {
    // Clearing open_ makes srq drop later calls, and closing the socket makes any pending read or
    // write complete with an error that leads back here.
    open_ = false;
    calls_.clear();
    call_bytes_ = 0;
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
}

}  // namespace tavlo::vxi11
