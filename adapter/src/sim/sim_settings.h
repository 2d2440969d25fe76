// The settings of the simulated SLX bus: the text after "sim:" in
// KORVAN_PORT, parsed once at open into a plain record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "port.h"
#include "sim/card.h"

namespace korvan::sim {

struct FaultRule {
    bool by_command = false;  // fail=cmd:0xNN, else fail=OP
    Op op = Op::Open;
    uint8_t command = 0;
    uint32_t nth = 0;  // 1-based call or transfer number; 0: every one
    std::string text;  // canonical setting, for the error texts
};

struct SimSettings {
    std::vector<uint8_t> slots{5};  // a card in each (slot=5+7); empty: slot=none
    CardConfig card;
    uint16_t version = 0x0100;
    std::vector<FaultRule> faults;
    bool pulled = false;      // pull=A[:B] given
    uint64_t pull_after = 0;  // A: exchanges before the cards are pulled
    bool put_back = false;    // B given
    uint64_t back_after = 0;  // B: exchanges while they are gone
    bool shared = false;      // shared[=NAME]: the bus lives in shared memory
    std::string name;         // the shared bus's name ("default")
    uint32_t given = 0;       // which card settings the text gave (a bit per setting)

    bool has_card() const { return !slots.empty(); }
    // The slot the adapter selects at open: the first card's, else 0.
    uint8_t first_slot() const { return slots.empty() ? 0 : slots.front(); }
};

// Parses the settings text (without "sim:"). On failure returns false with
// a KORVAN_E_BAD_CONFIG outcome that names the setting.
bool parse_settings(const std::string &text, SimSettings &out, Outcome &why);

// The card settings (everything a shared bus's cards are made from) as a
// settings text that parses back to the same values.
std::string card_settings_text(const SimSettings &s);

// The first card setting that given names and that differs between mine
// and the bus's, as the bus holds it ("analog=8", "slot=5+7"); empty when
// all agree.
std::string first_difference(const SimSettings &mine, const SimSettings &bus);

// Bus names: letters, digits, '-' and '_', 1 to 32 of them.
bool valid_bus_name(std::string_view name);

}  // namespace korvan::sim
