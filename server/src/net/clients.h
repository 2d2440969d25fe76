// What the clients of every front end hold together: places (a raw connection or a VXI-11 link, --max-clients for
// all of them) and, for each client address, its connections and places (--max-per-address), so one host cannot
// take every place or every connection of a front end.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavlo::net {

inline constexpr size_t kDefaultMaxClients = 32;
inline constexpr size_t kDefaultMaxPerAddress = 16;

class Clients {
    struct State;

public:
    // What one connection or link holds; given back when it is destroyed (or released).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold &&other) noexcept { *this = std::move(other); }
        Hold &operator=(Hold &&other) noexcept;
        ~Hold() { release(); }
        void release();

    private:
        friend class Clients;
        std::shared_ptr<State> state_;
        boost::asio::ip::address address_;
        size_t connections_ = 0, places_ = 0;
    };

    Clients(size_t max_places = kDefaultMaxClients, size_t max_per_address = kDefaultMaxPerAddress);

    // connections and places for a client at address, or nullopt with why it was refused ("too many clients (32)",
    // "its address holds 16 connections already (--max-per-address)").
    std::optional<Hold> take(const boost::asio::ip::address &address, size_t connections, size_t places,
                             std::string &why);

    size_t places() const;
    size_t max_places() const;
    size_t max_per_address() const;

private:
    std::shared_ptr<State> state_;
};

// An address as it is counted: an IPv4 client that reached an IPv6 socket (::ffff:a.b.c.d) counts as a.b.c.d.
boost::asio::ip::address counted_address(const boost::asio::ip::address &address);

}  // namespace tavlo::net
