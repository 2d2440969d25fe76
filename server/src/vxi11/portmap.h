// The core channel's entry in the system's portmapper (rpcbind), so that a
// client asking port 111 for program 0x0607AF finds it: made at start (in place
// of one an earlier server left behind), made once rpcbind runs when it did not
// at start, made again when rpcbind lost it, taken away at exit when it is still
// this server's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace tavlo::vxi11 {

class PortmapRegistration {
public:
    // How often rpcbind is asked again: while it does not answer or refuses, and once registered, whether the
    // entry is still there (rpcbind restarted without its saved state) and still this server's.
    static constexpr std::chrono::seconds kRetry{5};

    // Registers program 0x0607AF version 1 on TCP port `port` with rpcbind over its local socket, replacing what
    // is registered for the program (a server that crashed leaves its entry behind); logs one line either way
    // and one more only when that changes (registered later, registered again, taken over by another server).
    // Without rpcbind the server goes on: raw SCPI and direct VXI-11 clients still reach it. The retries run on
    // io, each call to rpcbind bounded by a short timeout.
    PortmapRegistration(boost::asio::io_context &io, unsigned short port);
    // Removes the entry when it is still this server's (not one another server registered since).
    ~PortmapRegistration();
    PortmapRegistration(const PortmapRegistration &) = delete;
    PortmapRegistration &operator=(const PortmapRegistration &) = delete;

    bool registered() const { return state_ == State::Registered; }

private:
    enum class State {
        Unregistered,  // rpcbind did not answer or refused: asked again every kRetry
        Registered,    // ours: checked every kRetry
        TakenOver,     // another server's port registered since: left to it, ours again once it is gone
    };
    void attempt();
    void check();
    void schedule();

    unsigned short port_;
    std::string uaddr_;  // our entry as rpcbind shows it, "0.0.0.0.p.q"
    boost::asio::steady_timer timer_;
    State state_ = State::Unregistered;
    bool refusal_logged_ = false;
};

}  // namespace tavlo::vxi11
