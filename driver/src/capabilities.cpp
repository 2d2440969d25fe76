// Hardware properties of the three output kinds. Counts are limited to the
// channel sets the driver can address.
#include "bus.h"
#include "korvan.h"
#include "tavlo.h"

namespace {
constexpr uint8_t kAnalogCapability = 0x38;
constexpr uint8_t kPowerCapability = 0x39;
constexpr uint8_t kDigitalCapability = 0x3A;
constexpr uint8_t kAnalogChannels = 8;
constexpr uint8_t kPowerChannels = 4;
constexpr uint8_t kDigitalChannels = 8;

uint8_t AtMost(uint8_t count, uint8_t limit) { return count > limit ? limit : count; }
}  // namespace

extern "C" TAVLO_API int32_t TAVLO_GetAnalogCapability(uint8_t *count, double *min_volts, double *max_volts) {
    if (count == nullptr || min_volts == nullptr || max_volts == nullptr) return TAVLO_E_NULL_POINTER;
    uint8_t reply[5];
    const int32_t status = tavlo::Query(kAnalogCapability, reply, 5);
    if (status != 0) return status;
    *min_volts = tavlo::S16(reply) * 0.01;
    *max_volts = tavlo::S16(reply + 2) * 0.01;
    *count = AtMost(reply[4], kAnalogChannels);
    return 0;
}

extern "C" TAVLO_API int32_t TAVLO_GetPowerCapability(uint8_t *count, double *min_volts, double *max_volts,
                                                      double *max_amperes) {
    if (count == nullptr || min_volts == nullptr || max_volts == nullptr || max_amperes == nullptr)
        return TAVLO_E_NULL_POINTER;
    uint8_t reply[7];
    const int32_t status = tavlo::Query(kPowerCapability, reply, 7);
    if (status != 0) return status;
    *min_volts = tavlo::S16(reply) * 0.01;
    *max_volts = tavlo::S16(reply + 2) * 0.01;
    *max_amperes = tavlo::S16(reply + 4) * 0.001;
    *count = AtMost(reply[6], kPowerChannels);
    return 0;
}

extern "C" TAVLO_API int32_t TAVLO_GetDigitalCapability(uint8_t *count) {
    if (count == nullptr) return TAVLO_E_NULL_POINTER;
    const uint8_t command = kDigitalCapability;
    int32_t status = KORVAN_Send(tavlo::kDevice, &command, 1, 0);
    if (status != 0) return status;  // count untouched
    // The caller's count receives the byte directly and is limited even after
    // a failed read, so it never exceeds the addressable outputs.
    status = KORVAN_Receive(tavlo::kDevice, count, 1, 1);
    *count = AtMost(*count, kDigitalChannels);
    return status;
}
