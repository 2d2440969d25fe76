// Who may use the web page: the token that authorises changes, and the Host and Origin a request may carry.
// Pure functions, so the rules are tested without sockets.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tavlo::web {

// 128 bits from the kernel's generator, as 32 hex digits.
std::string new_token();

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// The name part of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:8080" -> "[::1]".
std::string_view host_name(std::string_view host);

// On a loopback address only loopback names may be asked for: a web site that points its own name at
// 127.0.0.1 (DNS rebinding) would otherwise count as the page's own origin.
bool host_allowed(std::string_view host, const boost::asio::ip::address &local);

// A write's Origin, when sent, must be the page's own: "http://" and the Host the request names.
bool origin_allowed(std::string_view origin, std::string_view host);

}  // namespace tavlo::web
