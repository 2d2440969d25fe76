// The few lines main needs: from the options and the bound listeners to a
// running announcement.
#pragma once

#include "board_access.h"
#include "discovery/mdns.h"

#include <optional>

namespace tavlo::discovery {

// Starts mdns with the services the options and listeners call for (none:
// nothing happens), named and described by the board's identity, read once
// through board. A board that cannot be read is logged, not announced.
void announce(Mdns &mdns, std::optional<bool> option, const Listeners &listeners, server::BoardAccess &board,
              const Mdns::Log &log);

}  // namespace tavlo::discovery
