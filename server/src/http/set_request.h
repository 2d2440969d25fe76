// The body of POST /api/set: one setting of one channel, as JSON. Decoding is a pure function of the text.
#pragma once

#include "tavlo_common/parse.h"
#include "tavlo_common/quantities.h"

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

}  // namespace tavlo::web
