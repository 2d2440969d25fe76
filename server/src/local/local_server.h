// The local front end: a Unix-domain socket beside the bus this server owns, on which the other programs of this
// computer (tavlo, the Python package, anything on libTAVLOBoard) reach the board. Each connection is a client of
// the instrument core named by its user and pid; its requests (common/local_protocol.h) are answered one at a time,
// in the order they come.
#pragma once

#include "instrument/instrument.h"
#include "local/socket_file.h"
#include "net/front_end.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace tavlo::local {

class LocalServer : public net::FrontEnd {
public:
    LocalServer(boost::asio::io_context &io, server::Instrument &instrument, SocketFile file);
    ~LocalServer() override;

    // Binds the socket file and accepts. Throws boost::system::system_error.
    void start() override;
    // Closes every connection and removes the socket file.
    void stop() override;
    // "local socket /run/tavlo-scpid/sim-default.sock (mode 0660, group tavlo)"
    std::string description() const override;
    size_t clients() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo::local
