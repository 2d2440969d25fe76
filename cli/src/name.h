// tavlo name: the lab's channel names, listed or given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavlo::cli {

// words: "name" and its arguments: none (every name), KIND (that kind's), or KIND CHANNEL NAME (an empty NAME
// removes the channel's name; CHANNEL a number or the channel's present name). open_port opens the port (through
// the owner when one runs), open_board that and chooses the slot. Returns the output, JSON when json. Throws
// common::Error.
std::string name_command(const std::vector<std::string> &words, bool json, const std::function<void()> &open_port,
                         const std::function<uint8_t()> &open_board);

}  // namespace tavlo::cli
