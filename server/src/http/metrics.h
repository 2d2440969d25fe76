// The board's health in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include "board_access.h"
#include "instrument/monitor.h"
#include "protection/protection.h"

#include <cstdint>
#include <string>

namespace tavlo::web {

using server::BoardState;
using server::Sample;

// Counts of the web server's own that /metrics shows beside the board's.
struct ViewerCounts {
    size_t viewers = 0;    // page viewers connected now
    uint64_t dropped = 0;  // viewers dropped because they stopped reading
    uint64_t refused = 0;  // viewers refused because the limit was reached
};

// The whole exposition: the board's values from state (only while it answers), the protection's gauges (when
// given), the board access's exchange counters by function, the viewer counts.
std::string metrics_text(uint8_t slot, const BoardState &state, const server::BoardAccess &board,
                         const server::Protection *protection, const ViewerCounts &viewers);

}  // namespace tavlo::web
