// Network addresses as tavlo-scpid's options take them and its log lines show them: "ADDR:PORT".
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace tavlo::net {

// The option an address is read for; its name and example make the message of a refusal.
struct EndpointOption {
    std::string_view name;     // "--listen"
    std::string_view example;  // "127.0.0.1:5025"
    bool port_alone = false;   // "PORT" or ":PORT" means that port on 127.0.0.1
};

// "ADDR:PORT" with a numeric address, an IPv6 one in brackets ("[::1]:5025"), port 0..65535. Throws
// common::Error(Fault::Syntax): "<name> <text>: expected ADDR:PORT such as <example>[, or a port for
// 127.0.0.1]".
boost::asio::ip::tcp::endpoint parse_endpoint(std::string_view text, const EndpointOption &option);

// "127.0.0.1:5025", "[::1]:5025".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint &endpoint);

}  // namespace tavlo::net
