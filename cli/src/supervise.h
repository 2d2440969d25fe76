// tavlo supervise: a command run under the board's safe state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::cli {

// Runs command with KORVAN_PORT (when port is given) and TAVLO_SLOT set to slot, passes SIGINT, SIGTERM and
// SIGHUP on to it, and when it ends (or cannot start: status 127) puts the board in the safe state, reporting
// on standard error (one JSON document with json). Returns the command's status (128 + signal when one killed
// it), or 1 when the command succeeded but the safe state failed.
int supervise(const std::vector<std::string> &command, const std::optional<std::string> &port, uint8_t slot, bool json);

}  // namespace tavlo::cli
