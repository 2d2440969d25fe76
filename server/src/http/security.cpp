// The token, Host and Origin rules of the web page.
#include "security.h"

#include <charconv>
#include <cstdint>
#include <random>

namespace tavlo::web {

namespace asio = boost::asio;

std::string new_token() {
    std::random_device random;  // the kernel's generator
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char buf[9];
        auto [end, ec] = std::to_chars(buf, buf + 8, uint32_t(random()), 16);
        (void)ec;
        token.append(8 - size_t(end - buf), '0').append(buf, end);
    }
    return token;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string_view host_name(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

bool host_allowed(std::string_view host, const asio::ip::address &local) {
    if (!local.is_loopback()) return true;
    std::string_view name = host_name(host);
    if (name == "localhost" || name == "[::1]") return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(std::string(name), ec);
    return !ec && address.is_loopback();
}

bool origin_allowed(std::string_view origin, std::string_view host) {
    return origin.size() == host.size() + 7 && origin.substr(0, 7) == "http://" && origin.substr(7) == host;
}

}  // namespace tavlo::web
