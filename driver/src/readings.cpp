// Housekeeping readings and the uptime counter.
#include "bus.h"
#include "tavlo.h"

namespace {

constexpr uint8_t kUptime = 0x05;
constexpr uint8_t kSupply5V = 0x06;
constexpr uint8_t kSupply3V = 0x07;
constexpr uint8_t kTemperature = 0x08;
constexpr uint16_t kNoSupplyReading = 0x8000;
constexpr uint16_t kNoTemperatureReading = 0xFFFF;

// An unsigned 16-bit reading times its unit, or -1.0 for the board's
// no-reading marker. The output is written only after a good exchange.
int32_t Reading(uint8_t command, uint16_t no_reading, double unit, float *out) {
    if (out == nullptr) return TAVLO_E_NULL_POINTER;
    uint8_t reply[2];
    const int32_t status = tavlo::Query(command, reply, 2);
    if (status != 0) return status;
    const uint16_t raw = tavlo::U16(reply);
    *out = raw == no_reading ? -1.0f : static_cast<float>(raw * unit);
    return 0;
}

}  // namespace

extern "C" TAVLO_API int32_t TAVLO_Get5V(float *volts) { return Reading(kSupply5V, kNoSupplyReading, 0.001, volts); }
extern "C" TAVLO_API int32_t TAVLO_Get3V(float *volts) { return Reading(kSupply3V, kNoSupplyReading, 0.001, volts); }
extern "C" TAVLO_API int32_t TAVLO_GetTemp(float *kelvin) {
    return Reading(kTemperature, kNoTemperatureReading, 0.01, kelvin);
}

extern "C" TAVLO_API int32_t TAVLO_GetUptime(double *seconds) {
    if (seconds == nullptr) return TAVLO_E_NULL_POINTER;
    uint8_t reply[6];
    const int32_t status = tavlo::Query(kUptime, reply, 6);
    if (status != 0) return status;
    // Whole seconds plus 1/1024 s units; the fraction is not limited, and the
    // sum is exact in a double for every input.
    *seconds = static_cast<double>(tavlo::U32(reply)) + tavlo::U16(reply + 4) / 1024.0;
    return 0;
}
