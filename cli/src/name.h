// tavlo name: the lab's channel names, listed or given.
#pragma once

#include "tavlo_common/names.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavlo::cli {

// words: "name" and its arguments: none (every name), KIND (that kind's), or KIND CHANNEL NAME (an empty NAME
// removes the channel's name; CHANNEL a number or the channel's present name). open_port opens the port (through
// the owner when one runs), open_board that and chooses the slot. Returns the output, JSON when json. Throws
// common::Error.
// The channel names for a command that reads channels: with a name among its CHANNEL arguments (needed) a names
// list that cannot be had is the command's error; otherwise the names are only shown beside the numbers, and
// their failure is a note on standard error, never the command's.
common::ChannelNames names_for(bool needed);

// The channels of a CHANNEL word of get, which may also be a quantity's name: a word that is neither is refused
// naming both.
std::vector<unsigned> get_channels(common::Kind kind, const std::string &word, const common::ChannelNames &names);

std::string name_command(const std::vector<std::string> &words, bool json, const std::function<void()> &open_port,
                         const std::function<uint8_t()> &open_board);

}  // namespace tavlo::cli
