// Channel counts and the channel prompt.
#include "channels.h"

#include "io/console_io.h"
#include "report.h"
#include "state.h"

#include <tavlo.h>

namespace {

// The prompt is the same for every kind; only the count differs.
bool SelectChannel(bool (*get_count)(uint8_t &), uint8_t &index) {
    uint8_t count = 0;
    // A failed capability query returns false, so the calling command ends.
    if (!get_count(count)) return false;
    con::Print("Enter the channel number (1..%d): ", count);
    int32_t number = 0;
    // Only End returns here. On NotConverted or TooLarge, number stays 0 and the range test below
    // shows "Wrong value specified!".
    if (con::ReadInt(number) == con::Entry::End) return false;
    // Compared before subtracting, so that the most negative entry cannot
    // overflow.
    if (number < 1 || number > count) {
        con::Print("Wrong value specified!\n");
        return false;
    }
    // An entry of 1 gives index 0. The count is a uint8_t, so number - 1 always fits.
    index = static_cast<uint8_t>(number - 1);
    return true;
}

}  // namespace

bool GetDigitalChannelCount(uint8_t &count) {
    if (DebugMode) con::Print("Getting the hardware properties of the digital channels:\n");
    return Succeeded(TAVLO_GetDigitalCapability(&count), "TAVLO_GetDigitalCapability");
}

bool GetAnalogChannelCount(uint8_t &count) {
    if (DebugMode) con::Print("Getting the hardware properties of the analog channels:\n");
    // The query also reports voltage limits; they land in locals and are dropped, and only the
    // count is used.
    double min_volts = 0.0, max_volts = 0.0;
    return Succeeded(TAVLO_GetAnalogCapability(&count, &min_volts, &max_volts), "TAVLO_GetAnalogCapability");
}

bool GetPowerChannelCount(uint8_t &count) {
    if (DebugMode) con::Print("Getting the hardware properties of the power channels:\n");
    double min_volts = 0.0, max_volts = 0.0, max_amperes = 0.0;
    return Succeeded(TAVLO_GetPowerCapability(&count, &min_volts, &max_volts, &max_amperes),
                     "TAVLO_GetPowerCapability");
}

// The three prompts differ only in the capability query handed to SelectChannel.
bool SelectDigitalChannel(uint8_t &index) { return SelectChannel(GetDigitalChannelCount, index); }
bool SelectAnalogChannel(uint8_t &index) { return SelectChannel(GetAnalogChannelCount, index); }
bool SelectPowerChannel(uint8_t &index) { return SelectChannel(GetPowerChannelCount, index); }
