// The 22 output commands as one table of rows, run by four dialogue shapes.
// The shape of a row follows from the kind of driver function it calls:
// set a value, set a state, list values per channel, list a state mask.
#pragma once

#include <cstdint>
#include <variant>

namespace output {

enum class ChannelKind { Digital, Analog, Power };

// How a value is typed and shown, against the volts or amperes the driver
// takes: currents are milliamperes on the screen.
enum class Unit { Volt, MilliAmpere };

using SetValueFn = int32_t (*)(uint8_t channel, double value);
using SetStateFn = int32_t (*)(uint8_t channel, int32_t on);
using GetValueFn = int32_t (*)(uint8_t channel, double *value);
using GetStateFn = int32_t (*)(uint8_t *mask);
using DriverFn = std::variant<SetValueFn, SetStateFn, GetValueFn, GetStateFn>;

struct Command {
    char key;
    ChannelKind kind;
    const char *progress;  // debug mode only
    const char *text;      // setters: the value prompt; listings: the heading
    DriverFn driver;
    const char *function;  // name of the driver function for the error line
    Unit unit;             // value setters and listings
    // Debug confirmation of a setter: "<subject> of the channel %d set: ..."
    // for values, "<subject> set: Channel %d: ..." for states.
    const char *subject;
    const char *on_text;  // state setters and listings
    const char *off_text;
};

// The row of a key (case exact), or null.
const Command *Find(int key);

}  // namespace output
