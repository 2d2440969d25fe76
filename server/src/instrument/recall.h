// A board's setup taken (*SAV) and given back (*RCL) through the instrument: every output's settings and the
// slew rates, applied with the rules of any other change.
#pragma once

#include "instrument/client.h"
#include "state/setups.h"

#include <cstdint>

namespace tavlo::server {

class Instrument;

// Every channel's settings of slot as the board holds them, and the slew rates set.
Setup take_setup(Instrument &instrument, uint8_t slot);

// Gives slot the setup as client asks: every channel checked against the board's count and limits before
// anything moves (common::Error(Refused) naming the first refusal), the rates set, then the settings in the
// safe order (switching off, limits and setpoints kind by kind in the safe state's order, switching on last,
// in the reverse order), setpoints ramping where a rate is set. Throws Refused as any change.
void recall_setup(Instrument &instrument, const Client &client, uint8_t slot, const Setup &setup);

}  // namespace tavlo::server
