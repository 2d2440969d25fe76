// On/off states of the analog and power outputs, and the digital outputs.
#include "bus.h"
#include "tavlo.h"

namespace {

constexpr uint8_t kAnalogStates = 0x21;
constexpr uint8_t kPowerStates = 0x36;
constexpr uint8_t kDigitalOutputs = 0x37;

// The board range-checks the channel byte itself; it goes out unchanged.
int32_t SetState(uint8_t command, uint8_t channel, int32_t on) {
    return tavlo::Set(command, on != 0 ? 0xFF : 0x00, channel);
}

// The mask byte goes straight into the caller's variable.
int32_t GetMask(uint8_t command, uint8_t *mask) {
    if (mask == nullptr) return TAVLO_E_NULL_POINTER;
    return tavlo::Query(command, mask, 1);
}

}  // namespace

extern "C" TAVLO_API int32_t TAVLO_SetAnalogState(uint8_t channel, int32_t on) {
    return SetState(kAnalogStates, channel, on);
}
extern "C" TAVLO_API int32_t TAVLO_GetAnalogState(uint8_t *mask) { return GetMask(kAnalogStates, mask); }
extern "C" TAVLO_API int32_t TAVLO_SetPowerState(uint8_t channel, int32_t on) {
    return SetState(kPowerStates, channel, on);
}
extern "C" TAVLO_API int32_t TAVLO_GetPowerState(uint8_t *mask) { return GetMask(kPowerStates, mask); }

extern "C" TAVLO_API int32_t TAVLO_SetDigitalState(uint8_t channel, int32_t on) {
    // No range check: channels 8..31 give an empty mask, which the board
    // ignores; the shift count is taken modulo 32, so from 32 on the masks
    // repeat.
    const auto mask = static_cast<uint8_t>(1u << (channel % 32u));
    return tavlo::Set(kDigitalOutputs, on != 0 ? mask : 0x00, mask);
}
extern "C" TAVLO_API int32_t TAVLO_GetDigitalState(uint8_t *mask) { return GetMask(kDigitalOutputs, mask); }
