// The token, Host and Origin rules of the web page.
#include "security.h"

#include "tavlo_common/text.h"

#include <charconv>
#include <cstdint>
#include <random>

namespace tavlo::web {

namespace asio = boost::asio;

// Four 32-bit draws, each written as lowercase hex padded with leading zeros to 8 digits: 0xabc
// gives "00000abc", so the token always has 32 characters.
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

// Unequal lengths return at once; for equal lengths the byte differences are ORed over the whole
// text, so every byte is visited wherever the first mismatch lies.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Without a closing ']' the whole text is returned; an unbracketed host is cut at its first ':'.
std::string_view host_name(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

namespace {

asio::ip::address plain(const asio::ip::address &a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

using common::equals_nocase;

}  // namespace

bool host_allowed(std::string_view host, const asio::ip::address &local, const std::vector<std::string> &names) {
    std::string_view name = host_name(host);
    if (name.empty()) return false;
    if (equals_nocase(name, "localhost")) return true;
    for (const std::string &n : names)
        if (equals_nocase(name, n)) return true;
    std::string literal(name);
    // The brackets are stripped for parsing; host_name has already cut any port, so an unbracketed
    // ':' that is left means a bare v6 text.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    } else if (literal.find(':') != std::string::npos) {
        return false;  // a v6 literal comes in brackets
    }
    boost::system::error_code ec;
    asio::ip::address asked = asio::ip::make_address(literal, ec);
    if (ec) return false;
    asked = plain(asked);
    asio::ip::address here = plain(local);
    if (here.is_loopback()) return asked.is_loopback();
    return asked == here;
}

bool origin_allowed(std::string_view origin, std::string_view host) {
    return origin.size() == host.size() + 7 && origin.substr(0, 7) == "http://" && origin.substr(7) == host;
}

}  // namespace tavlo::web
