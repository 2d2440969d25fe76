// Pieces that every port's KORVAN_PORT settings text is parsed and shown with.
#include "settings_text.h"

#include <cstdio>

#include "korvan.h"

namespace korvan::settings {

bool parse_uint(std::string_view s, uint64_t max, bool hex_ok, uint64_t &out) {
    uint64_t base = 10;
    // The prefix needs at least one digit after it: "0x" alone is read as decimal and fails on
    // 'x'.
    if (hex_ok && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = uint64_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = uint64_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = uint64_t(c - 'A' + 10);
        else
            return false;
        // v*base+d stays within max exactly when v <= (max-d)/base, and testing d > max first
        // keeps max-d from wrapping. With max 255 in decimal, "256" stops at d=6 because v=25 >
        // (255-6)/10 = 24.
        if (d > max || v > (max - d) / base) return false;
        v = v * base + d;
    }
    out = v;
    return true;
}

std::string slot_text(uint8_t slot) {
    char buf[8];
    // Two uppercase hex digits plus 'h': slot 5 gives "05h" and 255 gives "FFh", which fits the
    // buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%02Xh", slot);
    return buf;
}

bool for_each_setting(std::string_view text, const char *port,
                      const std::function<const char *(std::string_view)> &apply, Outcome &why) {
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        bool last = comma == std::string_view::npos;
        std::string_view item = rest.substr(0, comma);
        rest = last ? std::string_view{} : rest.substr(comma + 1);
        const char *reason = item.empty() ? "empty setting" : apply(item);
        // A trailing comma leaves rest empty while last is false. It is refused after the item
        // before it has been taken, so "a," fails with the quoted item ''.
        if (!reason && !last && rest.empty()) {
            item = {};
            reason = "empty setting";
        }
        if (reason) {
            std::string quoted = "'" + std::string(item) + "'";
            why = fail(KORVAN_E_BAD_CONFIG, "bad KORVAN_PORT setting " + quoted,
                       std::string(port) + ": setting " + quoted + ": " + reason);
            return false;
        }
    }
    return true;
}

}  // namespace korvan::settings
