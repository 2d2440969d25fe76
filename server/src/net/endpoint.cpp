// Addresses of the command line and the log.
#include "net/endpoint.h"

#include "tavlo_common/error.h"

#include <charconv>

namespace tavlo::net {

using boost::asio::ip::tcp;

tcp::endpoint parse_endpoint(std::string_view text, const EndpointOption &option) {
    auto refuse = [&] {
        std::string message = std::string(option.name) + " " + std::string(text) + ": expected ADDR:PORT such as " +
                              std::string(option.example);
        if (option.port_alone) message += ", or a port for 127.0.0.1";
        return common::Error(common::Fault::Syntax, message);
    };
    std::string_view rest = text, host, port;
    if (option.port_alone && rest.starts_with(':')) rest.remove_prefix(1);
    if (option.port_alone && !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) {
        host = "127.0.0.1";
        port = rest;
    } else {
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0) throw refuse();
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Refuses an empty port, any non-digit, more than 5 digits, trailing text, or a value above
    // 65535. For example, "70000" has 5 digits but fails the last test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        ec != std::errc() || end != port.data() + port.size() || number > 65535)
        throw refuse();
    boost::system::error_code bad;
    // make_address takes only numeric addresses, so a host name is refused rather than resolved.
    auto address = boost::asio::ip::make_address(std::string(host), bad);
    if (bad) throw refuse();
    return tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::string endpoint_text(const tcp::endpoint &endpoint) {
    std::string address = endpoint.address().to_string();
    // The brackets set an IPv6 address's colons apart from the port's, in the form parse_endpoint
    // reads back.
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}

}  // namespace tavlo::net
