// The KORVAN_PORT text of the i2c-dev port, parsed into a plain record:
//   /dev/i2c-N[:settings]  i2c-N[:settings]  i2c:N[:settings]  i2c:slots=...
// (a comma may stand for the colon after the bus).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port.h"

namespace korvan::i2cdev {

inline constexpr uint8_t kDefaultAddress = 0x40;

// slots=S:BUS - slot S is the bus BUS (a channel of a kernel-driven
// multiplexer).
struct Route {
    uint8_t slot = 0;
    std::string bus;  // device path
};

struct Settings {
    std::string bus;                    // the bus path; empty when slots= names every bus
    uint8_t address = kDefaultAddress;  // addr=: 7-bit address of device 1
    std::vector<Route> slots;           // slots=, in the order given
    bool has_slotreg = false;           // slotreg=: slot-switch register
    uint8_t slotreg = 0;
    bool has_slot = false;  // slot=: the slot selected at open
    uint8_t slot = 0;

    // The slot selected when the port opens.
    uint8_t first_slot() const { return has_slot ? slot : slots.empty() ? 0 : slots.front().slot; }
};

// Parses a whole KORVAN_PORT text. On failure returns false with a
// KORVAN_E_BAD_CONFIG outcome naming what is wrong.
bool parse_port_text(const std::string &text, Settings &out, Outcome &why);

}  // namespace korvan::i2cdev
