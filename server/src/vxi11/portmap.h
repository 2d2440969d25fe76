// The core channel's entry in the system's portmapper (rpcbind), so that a
// client asking port 111 for program 0x0607AF finds it: made at start, taken
// away at exit.
#pragma once

namespace tavlo::vxi11 {

class PortmapRegistration {
public:
    // Registers program 0x0607AF version 1 on TCP port `port` with rpcbind over its local socket; logs one line
    // either way (without rpcbind the server goes on: raw SCPI and direct VXI-11 clients still reach it).
    explicit PortmapRegistration(unsigned short port);
    ~PortmapRegistration();
    PortmapRegistration(const PortmapRegistration &) = delete;
    PortmapRegistration &operator=(const PortmapRegistration &) = delete;

    bool registered() const { return registered_; }

private:
    unsigned short port_;
    bool registered_ = false;
};

}  // namespace tavlo::vxi11
