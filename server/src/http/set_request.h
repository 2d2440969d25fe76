// The bodies of the page's settings, as JSON: POST /api/set (one setting of one channel) and the protection's
// settings. Decoding is a pure function of the text.
#pragma once

#include "tavlo_common/parse.h"
#include "tavlo_common/quantities.h"

#include <optional>
#include <stdexcept>
#include <string_view>

namespace tavlo::web {

// {"kind":"power","channel":2,"name":"volt","value":1.5}; a state also as true/false, 1/0, "on"/"off"; a
// value also as text with its unit ("1500mV").
struct SetRequest {
    common::Kind kind;
    unsigned channel;
    common::Setting setting;
};

// Why a body was refused, in words for the client (the answer is 400).
struct BadSetRequest : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Decodes body; throws BadSetRequest naming what is wrong. Whether the board has the channel, and the
// limits, are checked later, against the board.
SetRequest decode_set_request(std::string_view body);

// The protection's settings, one per route, each a body of one member as /api/board's "protection" names it:
// /api/protection/watchdog {"on":true} (also 1/0, "on"/"off"), /api/protection/watchdog/delay {"delay_s":30},
// /api/protection/temperature {"temperature_limit_c":60} or null for off.
struct ProtectionRequest {
    enum class Setting { Watchdog, WatchdogDelay, TemperatureLimit };
    Setting setting = Setting::Watchdog;
    bool on = false;                            // Watchdog
    double delay_s = 0;                         // WatchdogDelay
    std::optional<double> temperature_limit_c;  // TemperatureLimit; nullopt: off
};

// Decodes body for setting; throws BadSetRequest naming what is wrong, a value outside the protection's ranges
// included. Whether a client may make the setting is the instrument's to say.
ProtectionRequest decode_protection_request(ProtectionRequest::Setting setting, std::string_view body);

}  // namespace tavlo::web
