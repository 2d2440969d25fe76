// Per slot: the hardware properties and the kept channel values.
#include "tavlo_common/board_memory.h"

#include "tavlo_common/board.h"

#include <array>
#include <map>

namespace tavlo::common::memory {
namespace {

// The driver addresses at most 8 channels of a kind; a kind has at most 6 quantities.
constexpr unsigned kChannels = 8, kQuantities = 6;

// Kept data for one slot: the capabilities once read, and one optional value per kind, quantity
// and channel, indexed as [size_t(q.kind)][quantity index][channel - 1]. An empty optional means
// nothing has been noted for that cell.
struct Slot {
    std::optional<Capabilities> caps;
    std::array<std::array<std::array<std::optional<double>, kChannels>, kQuantities>, 3> limits;
};

// One process-wide record: the kept slots by number, the slot last named by selected(), and the
// flag that gates every read and write of kept values.
struct State {
    std::map<uint8_t, Slot> slots;
    std::optional<uint8_t> selected;
    bool keep_limits = false;
};

// A function-local static, so there is a single State, built on first use and shared by every
// function below.
State &state() {
    static State s;
    return s;
}

// Returns the cell, or nullptr if the channel is outside 1..8, the slot is unknown and make is
// false, or the quantity index is 6 or more. Channel 3 maps to index 2. With make true the slot is
// created before the quantity check, so a failing index can still leave an empty Slot behind.
std::optional<double> *cell_of(uint8_t slot, const Quantity &q, unsigned channel, bool make) {
    if (channel < 1 || channel > kChannels) return nullptr;
    auto &slots = state().slots;
    auto it = slots.find(slot);
    if (it == slots.end()) {
        if (!make) return nullptr;
        it = slots.emplace(slot, Slot{}).first;
    }
    size_t index = quantity_index(q);
    if (index >= kQuantities) return nullptr;
    return &it->second.limits[size_t(q.kind)][index][channel - 1];
}

}  // namespace

void selected(uint8_t slot) { state().selected = slot; }

std::optional<Capabilities> capabilities(uint8_t slot) {
    auto &slots = state().slots;
    auto it = slots.find(slot);
    return it == slots.end() ? std::nullopt : it->second.caps;
}

// operator[] creates the slot when it is absent; any limits already kept for it are left as they
// are.
void keep(uint8_t slot, const Capabilities &caps) { state().slots[slot].caps = caps; }

// Turning keeping off empties the limits of every slot but keeps the slots and their capabilities.
void keep_limits(bool on) {
    State &s = state();
    s.keep_limits = on;
    if (!on)
        for (auto &[slot, kept] : s.slots) kept.limits = {};
}

bool keeps_limits() { return state().keep_limits; }

// Answers only for quantities whose role is Limit; value() below answers for any quantity.
std::optional<double> limit(uint8_t slot, const Quantity &q, unsigned channel) {
    if (!state().keep_limits) return std::nullopt;
    if (q.role != Role::Limit) return std::nullopt;
    std::optional<double> *cell = cell_of(slot, q, channel, false);
    return cell ? *cell : std::nullopt;
}

std::optional<double> value(uint8_t slot, const Quantity &q, unsigned channel) {
    if (!state().keep_limits) return std::nullopt;
    std::optional<double> *cell = cell_of(slot, q, channel, false);
    return cell ? *cell : std::nullopt;
}

// Stores the value rounded to its unit's step. While keeping is off nothing is stored, so values
// sent before it is turned on are never kept.
void note(uint8_t slot, const Quantity &q, unsigned channel, double value) {
    if (!state().keep_limits) return;
    if (std::optional<double> *cell = cell_of(slot, q, channel, true)) *cell = round_to_step(value, q.unit);
}

// Drops both the capabilities and the limits of that slot.
void forget(uint8_t slot) { state().slots.erase(slot); }

void forget_selected() {
    State &s = state();
    // Without a known selection any slot may be the one that failed.
    if (s.selected)
        forget(*s.selected);
    else
        s.slots.clear();
}

void forget_all() { state().slots.clear(); }

}  // namespace tavlo::common::memory
