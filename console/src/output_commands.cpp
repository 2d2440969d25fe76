// The 22 output commands: their table and the four dialogue shapes.
#include "output_commands.h"

#include "channels.h"
#include "commands.h"
#include "io/console_io.h"
#include "report.h"
#include "state.h"

#include <tavlo.h>

#include <iterator>

namespace output {
namespace {

using enum ChannelKind;
using enum Unit;

// Marks a table field that the command's dialogue never prints: the subject is printed only by the
// set-value and set-state shapes in debug mode, and the on/off texts only by the two state shapes.
constexpr const char *kNoText = nullptr;

// clang-format off
constexpr Command kCommands[] = {
    {'R', Digital, "Controlling the digital output:\n",
     "Enter the new digital output state (0: off = a-c, 1: on = b-c): ",
     TAVLO_SetDigitalState, "TAVLO_SetDigitalState", Volt, "Digital output", "on = b-c", "off = a-c"},
    {'r', Digital, "Getting the digital outputs:\n", "Digital outputs: \n",
     TAVLO_GetDigitalState, "TAVLO_GetDigitalState", Volt, kNoText, "on  = b-c", "off = a-c"},

    {'A', Analog, "Setting the analog output voltage:\n", "Enter the new analog output voltage in V: ",
     TAVLO_SetAnalogVolt, "TAVLO_SetAnalogVolt", Volt, "Analog output", kNoText, kNoText},
    {'a', Analog, "Getting the analog output voltage:\n", "Analog output voltages:\n",
     TAVLO_GetAnalogVolt, "TAVLO_GetAnalogVolt", Volt, kNoText, kNoText, kNoText},
    {'B', Analog, "Setting the minimum analog output voltage:\n",
     "Enter the new minimum analog output voltage in V: ",
     TAVLO_SetMinAnalogVolt, "TAVLO_SetMinAnalogVolt", Volt, "Minimum analog output", kNoText, kNoText},
    {'b', Analog, "Getting the minimum analog output voltage:\n", "Minimum analog output voltages:\n",
     TAVLO_GetMinAnalogVolt, "TAVLO_GetMinAnalogVolt", Volt, kNoText, kNoText, kNoText},
    {'C', Analog, "Setting the maximum analog output voltage:\n",
     "Enter the new maximum analog output voltage in V: ",
     TAVLO_SetMaxAnalogVolt, "TAVLO_SetMaxAnalogVolt", Volt, "Maximum analog output", kNoText, kNoText},
    {'c', Analog, "Getting the maximum analog output voltage:\n", "Maximum analog output voltages:\n",
     TAVLO_GetMaxAnalogVolt, "TAVLO_GetMaxAnalogVolt", Volt, kNoText, kNoText, kNoText},
    {'S', Analog, "Controlling the analog output state:\n",
     "Enter the new analog output state (0: off, 1: on): ",
     TAVLO_SetAnalogState, "TAVLO_SetAnalogState", Volt, "Analog output", "on ", "off"},
    {'s', Analog, "Getting the analog output states:\n", "Analog outputs: \n",
     TAVLO_GetAnalogState, "TAVLO_GetAnalogState", Volt, kNoText, "on ", "off"},

    {'E', Power, "Setting the power output voltage:\n", "Enter the new power output voltage in V: ",
     TAVLO_SetPowerVolt, "TAVLO_SetPowerVolt", Volt, "Power output", kNoText, kNoText},
    {'e', Power, "Getting the power output voltage:\n", "Power output voltages:\n",
     TAVLO_GetPowerVolt, "TAVLO_GetPowerVolt", Volt, kNoText, kNoText, kNoText},
    {'F', Power, "Setting the power output current:\n", "Enter the new power output current in mA: ",
     TAVLO_SetPowerCurr, "TAVLO_SetPowerCurr", MilliAmpere, "Power output", kNoText, kNoText},
    {'f', Power, "Getting the power output current:\n", "Power output currents:\n",
     TAVLO_GetPowerCurr, "TAVLO_GetPowerCurr", MilliAmpere, kNoText, kNoText, kNoText},
    {'G', Power, "Setting the minimum power output voltage:\n",
     "Enter the new minimum power output voltage in V: ",
     TAVLO_SetMinPowerVolt, "TAVLO_SetMinPowerVolt", Volt, "Minimum power output", kNoText, kNoText},
    {'g', Power, "Getting the minimum power output voltage:\n", "Minimum power output voltages:\n",
     TAVLO_GetMinPowerVolt, "TAVLO_GetMinPowerVolt", Volt, kNoText, kNoText, kNoText},
    {'H', Power, "Setting the maximum power output voltage:\n", "Enter the new maximum power voltage in V: ",
     TAVLO_SetMaxPowerVolt, "TAVLO_SetMaxPowerVolt", Volt, "Maximum power output", kNoText, kNoText},
    {'h', Power, "Getting the maximum power output voltage:\n", "Maximum power output voltages:\n",
     TAVLO_GetMaxPowerVolt, "TAVLO_GetMaxPowerVolt", Volt, kNoText, kNoText, kNoText},
    {'I', Power, "Setting the maximum power output current:\n", "Enter the new maximum power current in mA: ",
     TAVLO_SetMaxPowerCurr, "TAVLO_SetMaxPowerCurr", MilliAmpere, "Maximum power output", kNoText, kNoText},
    {'i', Power, "Getting the maximum power output current:\n", "Maximum power output currents:\n",
     TAVLO_GetMaxPowerCurr, "TAVLO_GetMaxPowerCurr", MilliAmpere, kNoText, kNoText, kNoText},
    {'T', Power, "Controlling the power output state:\n", "Enter the new power output state (0: off, 1: on): ",
     TAVLO_SetPowerState, "TAVLO_SetPowerState", Volt, "Power output", "on ", "off"},
    {'t', Power, "Getting the power output state:\n", "Power outputs: \n",
     TAVLO_GetPowerState, "TAVLO_GetPowerState", Volt, kNoText, "on ", "off"},
};
// clang-format on

// Driver units per typed unit: milliamperes are typed, amperes sent.
double ToDriver(Unit unit) { return unit == MilliAmpere ? 0.001 : 1.0; }

// Hands the choice of channel to the selector for the command's kind. False means no channel was
// chosen, and the caller ends the command before its prompt. The final return covers a kind value
// outside the three cases.
bool SelectChannel(ChannelKind kind, uint8_t &index) {
    switch (kind) {
    case Digital: return SelectDigitalChannel(index);
    case Analog: return SelectAnalogChannel(index);
    case Power: return SelectPowerChannel(index);
    }
    return false;
}

// Asks for the number of channels of the command's kind. Both listing shapes stop when this fails,
// before printing any channel.
bool GetChannelCount(ChannelKind kind, uint8_t &count) {
    switch (kind) {
    case Digital: return GetDigitalChannelCount(count);
    case Analog: return GetAnalogChannelCount(count);
    case Power: return GetPowerChannelCount(count);
    }
    return false;
}

// The set-value dialogue: choose a channel, prompt, read a number, scale it to driver units, send
// it. Only Entry::End abandons the command; any other outcome sends whatever value holds.
void SetValue(const Command &c, SetValueFn set) {
    uint8_t index = 0;
    if (!SelectChannel(c.kind, index)) return;
    con::Print("%s", c.text);
    double value = 0.0;  // an entry that does not convert sends 0
    if (con::ReadDouble(value) == con::Entry::End) return;
    // Scales the typed number for the driver. For example, 250 typed for 'F' becomes 250 * 0.001 =
    // 0.25 sent, and the debug line below turns it back into 0.25 * 1000 = "250mA".
    value *= ToDriver(c.unit);
    if (!Succeeded(set(index, value), c.function)) return;
    if (!DebugMode) return;
    // Channels are 0-based for the driver but 1-based for the operator: index 0 is printed as
    // channel 1.
    con::Print("%s of the channel %d set: ", c.subject, index + 1);
    if (c.unit == MilliAmpere)
        con::Print("%.0lfmA\n", value * 1000.0);
    else
        con::Print("%.2lfV\n", value);
}

// The set-state dialogue reads an integer and sends it only when it is exactly 0 or 1. Any other
// number prints an error and sends nothing.
void SetState(const Command &c, SetStateFn set) {
    uint8_t index = 0;
    if (!SelectChannel(c.kind, index)) return;
    con::Print("%s", c.text);
    int32_t state = 0;  // an entry that does not convert means off
    const con::Entry entry = con::ReadInt(state);
    if (entry == con::Entry::End) return;
    // Digits beyond 32 bits are no 0 or 1: refused rather than taken as off.
    if (entry == con::Entry::TooLarge || state < 0 || state > 1) {
        // Nothing reaches the driver on this path, so the channel keeps its state.
        con::Print("Wrong value specified!");
        return;
    }
    if (!Succeeded(set(index, state), c.function)) return;
    // Echoes the table's on or off text for the state that was sent, in debug mode only.
    if (DebugMode) con::Print("%s set: Channel %d: %s\n", c.subject, index + 1, state ? c.on_text : c.off_text);
}

// Fetches each channel's value by its own driver call. The heading is printed before the count is
// asked for, so it appears even when counting fails.
void ListValues(const Command &c, GetValueFn get) {
    con::Print("%s", c.text);
    uint8_t count = 0;
    if (!GetChannelCount(c.kind, count)) return;
    for (unsigned i = 0; i < count; ++i) {
        double value = 0.0;
        // After a failure the other channels are still listed.
        if (!Succeeded(get(static_cast<uint8_t>(i), &value), c.function)) continue;
        // Fixed widths keep the columns aligned. For example, 0.125 A prints as "  125mA" and 3.3
        // V as "  3.30V".
        if (c.unit == MilliAmpere)
            con::Print("\tChannel %u: %5.0lfmA\n", i + 1, value * 1000.0);
        else
            con::Print("\tChannel %u: %6.2lfV\n", i + 1, value);
    }
}

// One driver call returns all the states as a bit mask, with bit i for channel i+1. If that call
// fails, nothing is printed, not even the heading. For example, mask 05h with three channels lists
// channels 1 and 3 as on and channel 2 as off.
void ListStates(const Command &c, GetStateFn get) {
    uint8_t mask = 0;
    if (!Succeeded(get(&mask), c.function)) return;
    con::Print("%s", c.text);
    uint8_t count = 0;
    if (!GetChannelCount(c.kind, count)) return;
    // A count above 8 has no bits left in the mask: those channels read off.
    for (unsigned i = 0; i < count; ++i) {
        // The i < 8 test also keeps the shift in range when the count is up to 255.
        bool on = i < 8 && (mask >> i & 1u);
        con::Print("\tChannel %u: %s\n", i + 1, on ? c.on_text : c.off_text);
    }
}

// Merges several lambdas into one callable that has all their call operators, so std::visit can
// choose the one that matches the function type held in driver.
template <class... F> struct Overloaded : F... { using F::operator()...; };
// Lets Overloaded{...} take its base types from the lambdas given to it.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// A linear search of the table that compares keys with case kept, so 'R' and 'r' are different
// commands. It returns the first match, a pointer into the static table, or nullptr when no
// command has that key.
const Command *Find(int key) {
    for (const Command &c : kCommands)
        if (c.key == key) return &c;
    return nullptr;
}

}  // namespace output

// Returns false for a key that has no output command and true once its dialogue has run. The debug
// progress line comes before the dialogue.
bool RunOutputCommand(int key) {
    using namespace output;
    const Command *c = Find(key);
    if (!c) return false;
    if (DebugMode) con::Print("%s", c->progress);
    // Chooses the dialogue shape from the kind of driver function the command holds: set value,
    // set state, list values or list states.
    std::visit(Overloaded{[c](SetValueFn f) { SetValue(*c, f); }, [c](SetStateFn f) { SetState(*c, f); },
                          [c](GetValueFn f) { ListValues(*c, f); }, [c](GetStateFn f) { ListStates(*c, f); }},
               c->driver);
    return true;
}
