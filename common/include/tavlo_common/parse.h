// Parsing of what users type: channel lists, values with units, states,
// slot numbers, NAME=VALUE settings. Every function throws Error(Syntax)
// with a message that names the bad text.
#pragma once

#include "tavlo_common/quantities.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavlo::common {

// "1,3-5" -> {1,3,4,5}: 1-based channel numbers in the order given, each
// once. Channel 0, empty items and descending ranges are refused; the
// count is not checked here (check_channels).
std::vector<unsigned> parse_channels(std::string_view text);

// A number with an optional unit of its own quantity: "1.5", "1.5V",
// "1500mV" for volts, "0.25", "0.25A", "250mA" for amperes. The result is
// in volts or amperes. NaN, infinities and foreign units are refused.
double parse_value(std::string_view text, Unit unit);

// "on"/"1" -> true, "off"/"0" -> false.
bool parse_state(std::string_view text);

// A slot number 0..255: decimal "123", hexadecimal "7Bh" or "0x7B",
// binary "1111011b".
uint8_t parse_slot(std::string_view text);

// One setting of a channel.
struct Setting {
    const Quantity *quantity;
    double value;  // volts, amperes, or 0/1 for a state
};

// "volt=1.5" "on=1" ... for one kind; a name given twice is refused.
std::vector<Setting> parse_settings(Kind kind, const std::vector<std::string_view> &items);

}  // namespace tavlo::common
