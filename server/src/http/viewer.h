// A viewer of /events: server-sent events to one page, with a bounded backlog and keep-alive comments.
#pragma once

#include "web_server_impl.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tavlo::web {

class Viewer : public std::enable_shared_from_this<Viewer> {
public:
    // peer: the client's address, as known while the socket was surely connected.
    Viewer(std::shared_ptr<WebServer::Impl> server, boost::asio::ip::tcp::socket socket, std::string peer);

    const std::string &peer() const { return peer_; }

    // Registers the viewer and sends first (the response head and the first events).
    void start(std::vector<std::string> first);
    void push(std::shared_ptr<const std::string> text);
    void close(const std::string &why, bool dropped = false);

private:
    void write_next();
    void watch_for_close();
    void tick();

    std::shared_ptr<WebServer::Impl> server_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::string peer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    Clock::time_point write_started_;
    std::array<char, 256> sink_{};
};

// One event in the text/event-stream format.
std::string sse(std::string_view event, const std::string &data);

}  // namespace tavlo::web
