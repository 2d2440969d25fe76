// HTTP connections: request in, answer out, keep-alive, and the hand-over of /events.
#include "http_session.h"

#include "security.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tavlo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The session counts itself among the server's sessions from its construction.
HttpSession::HttpSession(std::shared_ptr<WebServer::Impl> server, net::Accepted accepted)
    : server_(std::move(server)),
      stream_(std::move(accepted.socket)),
      hold_(std::move(accepted.hold)),
      peer_(net::endpoint_text(accepted.peer)),
      turns_(server_->instrument.turns()) {
    // The error code form is used because a peer that has already reset leaves local_ unset here
    // instead of throwing.
    boost::system::error_code ec;
    local_ = stream_.socket().local_endpoint(ec).address();
    server_->sessions.insert(this);
}

// This erase covers a session that never went through close(), such as one whose socket went on to
// a viewer.
HttpSession::~HttpSession() { server_->sessions.erase(this); }

void HttpSession::close() {
    // Out of the count at once: the room it leaves is free for the next connection.
    server_->sessions.erase(this);
    hold_.release();
    waiting_ = false;
    turns_.drop();  // a change that has not had its turn never runs
    // Errors are ignored: close() can run more than once, once from a handler and once from the
    // server, and the second call finds the socket already closed.
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
}

void HttpSession::read() {
    // A fresh parser for every request. A header over 8 KiB or a body over kMaxRequestBody ends
    // the read with an error, which on_read answers.
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(kMaxRequestBody);
    // The whole request within this time, however it trickles in.
    stream_.expires_after(kHeaderTimeout);
    // waiting_ and waiting_since_ let the server see how long a connection has held a request that
    // has not fully arrived.
    waiting_ = true;
    waiting_since_ = Clock::now();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) { self->on_read(ec); });
}

void HttpSession::on_read(boost::system::error_code ec) {
    waiting_ = false;
    // These are ordinary ends: the client left, the time ran out, or the server stopped. They
    // close without a reply.
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        ec == asio::error::eof || ec == asio::error::connection_reset || server_->stopped)
        return close();
    if (ec) {
        // Any other parse error gets an HTTP/1.1 reply without keep-alive, so write() goes on to
        // finish() and the refused rest of the request is drained.
        http::status status =
            ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request;
        return write(
            reply(11, false, status, "application/json", error_body("request not understood: " + ec.message())));
    }
    Request req = parser_->release();
    // GET and HEAD are answered at once; every other method waits for its turn.
    if (req.method() == http::verb::get || req.method() == http::verb::head) return answer(req);
    // A change (or its refusal) takes its turn at the instrument, as any client's command does.
    turns_.push([self = shared_from_this(), req = std::make_shared<Request>(std::move(req))] {
        // By the time the turn comes, the connection may be closed or the server stopped; the
        // request is then dropped without a reply.
        if (self->stream_.socket().is_open() && !self->server_->stopped) self->answer(*req);
    });
}

void HttpSession::answer(const Request &req) {
    Response res;
    try {
        if (req.target() == "/events" && req.method() == http::verb::get && server_->host_ok(req, local_)) {
            // When the viewers are full, the client gets an ordinary refusal and the connection
            // stays an HTTP session.
            if (server_->viewers.size() >= server_->options.max_viewers) return write(server_->too_many_viewers(req));
            // The deadline is lifted before the socket leaves, so the stream's timer cannot act on
            // a socket the viewer now owns.
            stream_.expires_never();
            return server_->open_viewer(stream_.release_socket(), peer_, std::move(hold_));
        }
        res = server_->respond(req, local_, peer_);
    } catch (const std::exception &e) {
        // One request's failure ends that request, never the server.
        log("request from " + peer_ + " failed: " + e.what());
        // If respond() failed after the socket was closed, there is nowhere to write the error.
        if (!stream_.socket().is_open()) return;
        res = reply(req.version(), false, http::status::internal_server_error, "application/json",
                    error_body("the server could not answer this request"));
    }
    write(std::move(res));
}

void HttpSession::write(Response res) {
    res.set(http::field::server, "tavlo-scpid");
    res.prepare_payload();
    // The response lives in a shared_ptr held by the handler, so it outlives the asynchronous
    // write.
    auto shared = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *shared, [self = shared_from_this(), shared](boost::system::error_code ec, size_t) {
        if (ec || self->server_->stopped) return self->close();
        // Without keep-alive the connection is finished gracefully; otherwise the next request is
        // read.
        if (!shared->keep_alive()) return self->finish();
        self->read();
    });
}

// The send side is shut down so the client sees the reply end. Reading then goes on for at most 2
// s, after which the timeout closes the connection.
void HttpSession::finish() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    waiting_ = true;
    drain();
}

void HttpSession::drain() {
    // Bytes are read into drain_ and dropped until an error, such as the client's end of stream or
    // the timeout, closes the session.
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec || self->server_->stopped) return self->close();
        self->drain();
    });
}

}  // namespace tavlo::web
