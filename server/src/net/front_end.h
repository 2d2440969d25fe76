// A way in to the instrument (raw SCPI, VXI-11, the web page): main keeps a list of them, starts each, logs what
// it serves, stops them all together. Every front end takes its places from the server's one net::Clients.
#pragma once

#include <cstddef>
#include <string>

namespace tavlo::net {

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    // Starts serving on the loop. Throws boost::system::system_error when an address cannot be bound.
    virtual void start() = 0;
    // Stops accepting and closes every connection.
    virtual void stop() = 0;
    // What it serves, for the log line once it started: "listening on 127.0.0.1:5025, ...".
    virtual std::string description() const = 0;
    // Its clients now: connections, links or viewers.
    virtual size_t clients() const = 0;
};

}  // namespace tavlo::net
