// SCPI commands that talk to the board.
#include "session.h"

namespace tavlo::scpi {

// The board's commands arrive with the shared layer (quantities, limits,
// read-back); until then only the commands that need no board answer.
std::span<const CommandSpec> board_commands() { return {}; }

}  // namespace tavlo::scpi
