// The interrupt channel that a client asks for with create_intr_chan: the
// server connects to the client's RPC server and calls device_intr_srq there,
// one-way, whenever a link's service request rises.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace tavlo::vxi11 {

class IntrChannel : public std::enable_shared_from_this<IntrChannel> {
public:
    IntrChannel(boost::asio::io_context &io, boost::asio::ip::tcp::endpoint client, uint32_t program, uint32_t version);
    // Connects; done(true) once connected, done(false) after a failure or 3 seconds.
    void connect(std::function<void(bool)> done);
    // Calls device_intr_srq with handle; dropped while the client lets calls pile up.
    void srq(const std::string &handle);
    void close();

private:
    void write();
    void drain();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::ip::tcp::endpoint client_;
    uint32_t program_, version_, xid_ = 0;
    std::deque<std::string> calls_;
    size_t call_bytes_ = 0;
    bool writing_ = false, open_ = false;
    std::array<char, 1024> discard_{};
};

}  // namespace tavlo::vxi11
