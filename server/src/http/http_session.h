// One HTTP connection: reads requests, writes their answers, hands /events over to a Viewer.
#pragma once

#include "web_server_impl.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace tavlo::web {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // peer: the client's address as accept() gave it (asked later, a client that reset already has none).
    HttpSession(std::shared_ptr<WebServer::Impl> server, net::Accepted accepted);
    ~HttpSession();

    void start() { read(); }
    // Closes the connection now (its handlers still run, and find it closed).
    void close();

    // Waiting for a request that has not fully arrived (or draining after the last answer), since when.
    bool waiting() const { return waiting_; }
    Clock::time_point waiting_since() const { return waiting_since_; }
    const std::string &peer() const { return peer_; }

private:
    void read();
    void on_read(boost::system::error_code ec);
    // The answer to req, written.
    void answer(const Request &req);
    void write(Response res);
    // Closes after the reply without losing it: a close with unread request bytes (a refused body) would send
    // a reset that can overtake the reply, so the client's rest is read and dropped first, for a while.
    void finish();
    void drain();

    std::shared_ptr<WebServer::Impl> server_;
    boost::beast::tcp_stream stream_;
    net::Clients::Hold hold_;  // its connection, given back as it closes (or goes on to a viewer)
    std::string peer_;
    boost::asio::ip::address local_;  // the address the client connected to
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 4096> drain_{};
    server::Scheduler::Queue turns_;  // a change's turn at the instrument
    bool waiting_ = false;
    Clock::time_point waiting_since_{};
};

}  // namespace tavlo::web
