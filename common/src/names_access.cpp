// Channel names through the bus's owner or from the file.
#include "tavlo_common/names_access.h"

#include "tavlo_common/board.h"
#include "tavlo_common/names_file.h"
#include "tavlo_common/owner.h"

namespace tavlo::common {

// With a linked owner, the names come from it; otherwise they are read from the default place,
// with no state folder given.
ChannelNames channel_names() {
    if (owner::linked()) return owner::ask<ChannelNames>({.op = local::Op::Names});
    return load_names(names_file(std::nullopt));
}

ChannelNames name_channel(uint8_t slot, Kind kind, unsigned channel, std::string_view name) {
    // An empty name means removal, so only a non-empty one is checked. A bad name fails before any
    // request or file lock.
    if (!name.empty()) check_name(name, "");
    if (owner::linked()) {
        local::Request q{.op = local::Op::SetName, .slot = slot, .kind = kind, .channels = {channel}};
        q.name = std::string(name);
        return owner::ask<ChannelNames>(q);
    }
    // The channel must exist on the board in that slot before the file is locked and changed.
    check_channels(kind, {channel}, read_capabilities(slot));
    return change_names(names_file(std::nullopt), [&](ChannelNames &names) { names.set(kind, channel, name); });
}

}  // namespace tavlo::common
