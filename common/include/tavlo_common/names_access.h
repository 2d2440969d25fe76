// The channel names as a program that uses the board meets them: the owner's list while the port goes through
// the bus's owner (one list for every program), else the names file itself (names_file.h).
#pragma once

#include "tavlo_common/names.h"

#include <cstdint>
#include <string_view>

namespace tavlo::common {

// The current list. Throws Error: the file's (naming its line), or the owner's.
ChannelNames channel_names();

// Names a channel of the board in slot, or removes its name (an empty name), and returns the new list. Refused
// (Error) for a bad name, one another channel has, or a channel the board lacks; through the owner also what its
// rules refuse (a read-only server). Nothing changes when it is refused.
ChannelNames name_channel(uint8_t slot, Kind kind, unsigned channel, std::string_view name);

}  // namespace tavlo::common
