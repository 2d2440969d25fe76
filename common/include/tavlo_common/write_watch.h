// Every output setting the shared layer writes, told to whoever watches: the bus's one writer (tavlo-scpid) keeps
// a journal of them. The value before comes from what the layer keeps of the board (board_memory.h); a setting
// whose before is not kept is read first, once, only while somebody watches.
#pragma once

#include "tavlo_common/quantities.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace tavlo::common::watch {

struct Written {
    uint8_t slot = 0;
    const Quantity *quantity = nullptr;
    unsigned channel = 0;
    std::optional<double> before;  // nullopt: not known
    double after = 0;              // in the board's steps
    bool sweep = false;            // part of switching every output off (all off, the safe state)
};

// One watcher per process; an empty function stops watching. It runs inside the write's exchange and must not
// call the board.
void watch_writes(std::function<void(const Written &)> watcher);
bool watched();
// Called by the layer after each successful write.
void written(const Written &w);

}  // namespace tavlo::common::watch
