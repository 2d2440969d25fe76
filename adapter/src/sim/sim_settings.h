// The settings of the simulated SLX bus: the text after "sim:" in
// KORVAN_PORT, parsed once at open into a plain record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port.h"
#include "sim/card.h"

namespace korvan::sim {

struct FaultRule {
    bool by_command = false;  // fail=cmd:0xNN, else fail=OP
    Op op = Op::Open;
    uint8_t command = 0;
    uint32_t nth = 0;         // 1-based call or transfer number; 0: every one
    std::string text;         // canonical setting, for the error texts
};

struct SimSettings {
    bool has_card = true;
    uint8_t slot = 5;
    CardConfig card;
    uint16_t version = 0x0100;
    std::vector<FaultRule> faults;
    bool pulled = false;      // pull=A[:B] given
    uint64_t pull_after = 0;  // A: exchanges before the card is pulled
    bool put_back = false;    // B given
    uint64_t back_after = 0;  // B: exchanges while it is gone
};

// Parses the settings text (without "sim:"). On failure returns false with
// a KORVAN_E_BAD_CONFIG outcome that names the setting.
bool parse_settings(const std::string &text, SimSettings &out, Outcome &why);

}  // namespace korvan::sim
