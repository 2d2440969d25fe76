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

// Whether a request naming host may be served on a connection that reached the server at local. Only names
// that no other site can take are accepted: an IP literal of the address the client connected to (any
// loopback literal when that is loopback; v4-mapped v6 counts as v4), "localhost", and the names the
// operator lists (--http-host, compared without case). A web site that points its own name at this server
// (DNS rebinding) would otherwise count as the page's own origin.
bool host_allowed(std::string_view host, const boost::asio::ip::address &local, const std::vector<std::string> &names);

// A write's Origin, when sent, must be the page's own: "http://" and the Host the request names.
bool origin_allowed(std::string_view origin, std::string_view host);

}  // namespace tavlo::web
