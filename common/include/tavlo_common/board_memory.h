// What this process keeps of each slot's board between calls, so that a
// setting costs its write and little more: the board's hardware properties
// once read and, in the bus's one writer, the channels' limits and values.
//
// Kept knowledge is dropped whenever the board in a slot may have changed:
// a failed call while the slot is selected (a pulled or silent board, a
// refused command), a probe that finds no board there, the adapter opened
// again. Checks that refuse on kept knowledge read the board again first,
// so a refusal always rests on what the board holds now. Callers take turns
// here as they do for the adapter itself.
#pragma once

#include "tavlo_common/board.h"
#include "tavlo_common/quantities.h"

#include <cstdint>
#include <optional>

namespace tavlo::common::memory {

// The slot the shared layer selected last: a failed call is charged to it.
void selected(uint8_t slot);

std::optional<Capabilities> capabilities(uint8_t slot);
void keep(uint8_t slot, const Capabilities &caps);

// Whether the channels' limits are kept. Only the bus's one writer may keep
// them: another program could change them unseen. Off unless switched on.
void keep_limits(bool on);
bool keeps_limits();
// A channel's limit (min, max, currmax) as last read or written, when kept.
std::optional<double> limit(uint8_t slot, const Quantity &q, unsigned channel);
// Any quantity of a channel (setpoints and states too) as last read or
// written, when kept: what a change had before, for the writer's journal.
std::optional<double> value(uint8_t slot, const Quantity &q, unsigned channel);
// Notes a value read from or written to the board; kept only while
// keeps_limits().
void note(uint8_t slot, const Quantity &q, unsigned channel, double value);

void forget(uint8_t slot);
// After a failed call: the selected slot's board may be gone or another.
void forget_selected();
void forget_all();

}  // namespace tavlo::common::memory
