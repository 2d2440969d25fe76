// Channel counts from the board's capability queries, and the channel
// prompts built on them. Each returns false when the calling command is to
// end (the failure or the rejected entry has already been shown).
#pragma once

#include <cstdint>

bool GetDigitalChannelCount(uint8_t &count);
bool GetAnalogChannelCount(uint8_t &count);
bool GetPowerChannelCount(uint8_t &count);

// Ask for a 1-based channel number within the reported count and deliver
// the 0-based index the driver takes.
bool SelectDigitalChannel(uint8_t &index);
bool SelectAnalogChannel(uint8_t &index);
bool SelectPowerChannel(uint8_t &index);
