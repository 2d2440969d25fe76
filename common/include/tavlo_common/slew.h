// Slew limits: how fast a setpoint may move, in volts or amperes per second. The bus's owner ramps a change
// over time; every program names and checks rates the same way before anything is sent.
#pragma once

#include "tavlo_common/quantities.h"

#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace tavlo::common {

// Whether q takes a slew limit: the analog and power voltage setpoints and the power current setpoint.
bool slews(const Quantity &q);

// "V/s" or "A/s".
std::string slew_unit(Unit unit);

// A rate as given: positive (infinity: no limit). Zero, a negative rate and NaN are refused with
// Error(Refused) naming the rate: a ramp that never arrives or runs backwards is no setting.
double check_slew_rate(double rate, Unit unit);

// "10", "10V/s", "0.5A/s", "inf" (no limit) for a rate of unit; checked as check_slew_rate. Error(Syntax) for
// text that is no rate.
double parse_slew_rate(std::string_view text, Unit unit);

// "10 V/s", "inf".
std::string slew_text(double rate, Unit unit);

// A slew rate as tavlo set takes it: slew=RATE the voltage setpoint's (V/s) of an analog or power output,
// currslew=RATE a power output's current setpoint's (A/s).
struct SlewSetting {
    const Quantity *quantity;
    double rate;
};
// Takes the slew words out of items (NAME=VALUE words of one kind) and returns them, parsed and checked:
// Error(Syntax) for a bad rate or a name given twice, Error(Refused) for a rate beyond sense or a kind
// without setpoints that slew.
std::vector<SlewSetting> take_slew_settings(Kind kind, std::vector<std::string_view> &items);

// Sets the slew rate of q on the channels of slot at the bus's owner, which ramps every later change of that
// setpoint at it. Checked first (q must slew, the rate as check_slew_rate): Error(Refused) with nothing sent.
// Without an owner (owner::linked()) there is no one to ramp over time: Error(Refused) saying so.
void set_slew(uint8_t slot, const Quantity &q, const std::vector<unsigned> &channels, double rate);

}  // namespace tavlo::common
