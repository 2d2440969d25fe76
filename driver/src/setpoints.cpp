// The eight setpoint quantities: one table, a generic set and get, and the
// sixteen exports generated from the table.
#include "bus.h"
#include "tavlo.h"

namespace {

struct Quantity {
    uint8_t base;      // command byte of channel 0
    uint8_t channels;  // fixed channel set the command range covers
    double to_count;   // volts -> 10 mV, amperes -> mA
    double to_unit;    // the inverse, applied to a read-back count
};

constexpr Quantity kVolt10mV(uint8_t base, uint8_t channels) { return {base, channels, 100.0, 0.01}; }
constexpr Quantity kMilliAmp(uint8_t base, uint8_t channels) { return {base, channels, 1000.0, 0.001}; }

int32_t SetSetpoint(const Quantity &q, uint8_t channel, double value) {
    if (channel >= q.channels) return TAVLO_E_CHANNEL;
    const auto count = static_cast<uint16_t>(tavlo::ToCount(value, q.to_count));
    return tavlo::Set(static_cast<uint8_t>(q.base + channel), static_cast<uint8_t>(count & 0xFF),
                      static_cast<uint8_t>(count >> 8));
}

int32_t GetSetpoint(const Quantity &q, uint8_t channel, double *value) {
    if (channel >= q.channels) return TAVLO_E_CHANNEL;
    if (value == nullptr) return TAVLO_E_NULL_POINTER;
    uint8_t reply[2];
    const int32_t status = tavlo::Query(static_cast<uint8_t>(q.base + channel), reply, 2);
    if (status != 0) return status;
    *value = tavlo::S16(reply) * q.to_unit;
    return 0;
}

}  // namespace

// name, quantity: command base, channel count, unit
#define TAVLO_SETPOINTS(X)               \
    X(AnalogVolt, kVolt10mV(0x09, 8))    \
    X(MinAnalogVolt, kVolt10mV(0x11, 8)) \
    X(MaxAnalogVolt, kVolt10mV(0x19, 8)) \
    X(PowerVolt, kVolt10mV(0x22, 4))     \
    X(MinPowerVolt, kVolt10mV(0x26, 4))  \
    X(MaxPowerVolt, kVolt10mV(0x2A, 4))  \
    X(PowerCurr, kMilliAmp(0x2E, 4))     \
    X(MaxPowerCurr, kMilliAmp(0x32, 4))

#define TAVLO_SETPOINT_EXPORTS(name, quantity)                                     \
    extern "C" TAVLO_API int32_t TAVLO_Set##name(uint8_t channel, double value) {  \
        return SetSetpoint(quantity, channel, value);                              \
    }                                                                              \
    extern "C" TAVLO_API int32_t TAVLO_Get##name(uint8_t channel, double *value) { \
        return GetSetpoint(quantity, channel, value);                              \
    }

TAVLO_SETPOINTS(TAVLO_SETPOINT_EXPORTS)
