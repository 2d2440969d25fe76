// The board and the server's protection as the web page's JSON: /api/board, its events, the samples.
#pragma once

#include "instrument/monitor.h"
#include "protection/protection.h"

#include "tavlo_common/names.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tavlo::web {

nlohmann::ordered_json sample_json(const server::Sample &s);

// The /api/board "protection" object.
nlohmann::ordered_json protection_json(const server::Protection &protection);

// The /api/board document: `tavlo --json get` for every kind plus identity, capabilities, housekeeping and
// uptime_s as `tavlo --json info` has them, the clock's drift as the samples have it, and the protection.
// Needs every part to have been read. A channel with a name (names) has it as "name".
nlohmann::ordered_json board_document(uint8_t slot, const server::BoardState &state,
                                      const server::Protection &protection,
                                      const common::ChannelNames *names = nullptr);

}  // namespace tavlo::web
