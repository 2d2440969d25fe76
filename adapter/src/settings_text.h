// Pieces that every port's KORVAN_PORT settings text is parsed and shown with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "port.h"

namespace korvan::settings {

// Unsigned number, decimal or (when hex_ok) 0x-hex, no sign, at most max.
bool parse_uint(std::string_view s, uint64_t max, bool hex_ok, uint64_t &out);

// The same into an unsigned type, up to its largest value.
template <class T> bool parse_uint_as(std::string_view s, T &out, bool hex_ok = true) {
    uint64_t v;
    if (!parse_uint(s, uint64_t(T(~T(0))), hex_ok, v)) return false;
    out = T(v);
    return true;
}

// A slot as the texts show it: "05h".
std::string slot_text(uint8_t slot);

// Runs apply on each comma-separated setting of text. apply returns null
// when it took the setting, else the reason. An empty setting (",," or a
// trailing comma) is refused. On the first refusal returns false with a
// KORVAN_E_BAD_CONFIG outcome: "bad KORVAN_PORT setting 'X'" and
// "<port>: setting 'X': <reason>".
bool for_each_setting(std::string_view text, const char *port,
                      const std::function<const char *(std::string_view)> &apply, Outcome &why);

}  // namespace korvan::settings
