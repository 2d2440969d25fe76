// The table of kinds and quantities.
#include "tavlo_common/quantities.h"

#include <tavlo.h>

#include <charconv>
#include <cmath>
#include <string_view>

namespace tavlo::common {
namespace {

using enum Kind;
using enum Unit;
using enum HardwareLimit;

// clang-format off
constexpr Quantity kAnalog[] = {
    {Analog, "volt", Volt, Role::Setpoint, Voltage, "min", "max",
     TAVLO_SetAnalogVolt, TAVLO_GetAnalogVolt, nullptr, nullptr, "TAVLO_SetAnalogVolt", "TAVLO_GetAnalogVolt", "voltage"},
    {Analog, "min", Volt, Role::Limit, Voltage, "", "max",
     TAVLO_SetMinAnalogVolt, TAVLO_GetMinAnalogVolt, nullptr, nullptr, "TAVLO_SetMinAnalogVolt", "TAVLO_GetMinAnalogVolt", "minimum"},
    {Analog, "max", Volt, Role::Limit, Voltage, "min", "",
     TAVLO_SetMaxAnalogVolt, TAVLO_GetMaxAnalogVolt, nullptr, nullptr, "TAVLO_SetMaxAnalogVolt", "TAVLO_GetMaxAnalogVolt", "maximum"},
    {Analog, "on", Unit::State, Role::State, None, "", "",
     nullptr, nullptr, TAVLO_SetAnalogState, TAVLO_GetAnalogState, "TAVLO_SetAnalogState", "TAVLO_GetAnalogState", "on"},
};
constexpr Quantity kPower[] = {
    {Power, "volt", Volt, Role::Setpoint, Voltage, "min", "max",
     TAVLO_SetPowerVolt, TAVLO_GetPowerVolt, nullptr, nullptr, "TAVLO_SetPowerVolt", "TAVLO_GetPowerVolt", "voltage"},
    {Power, "curr", Ampere, Role::Setpoint, Current, "", "currmax",
     TAVLO_SetPowerCurr, TAVLO_GetPowerCurr, nullptr, nullptr, "TAVLO_SetPowerCurr", "TAVLO_GetPowerCurr", "current"},
    {Power, "min", Volt, Role::Limit, Voltage, "", "max",
     TAVLO_SetMinPowerVolt, TAVLO_GetMinPowerVolt, nullptr, nullptr, "TAVLO_SetMinPowerVolt", "TAVLO_GetMinPowerVolt", "minimum"},
    {Power, "max", Volt, Role::Limit, Voltage, "min", "",
     TAVLO_SetMaxPowerVolt, TAVLO_GetMaxPowerVolt, nullptr, nullptr, "TAVLO_SetMaxPowerVolt", "TAVLO_GetMaxPowerVolt", "maximum"},
    {Power, "currmax", Ampere, Role::Limit, Current, "", "",
     TAVLO_SetMaxPowerCurr, TAVLO_GetMaxPowerCurr, nullptr, nullptr, "TAVLO_SetMaxPowerCurr", "TAVLO_GetMaxPowerCurr", "current limit"},
    {Power, "on", Unit::State, Role::State, None, "", "",
     nullptr, nullptr, TAVLO_SetPowerState, TAVLO_GetPowerState, "TAVLO_SetPowerState", "TAVLO_GetPowerState", "on"},
};
constexpr Quantity kDigital[] = {
    {Digital, "on", Unit::State, Role::State, None, "", "",
     nullptr, nullptr, TAVLO_SetDigitalState, TAVLO_GetDigitalState, "TAVLO_SetDigitalState", "TAVLO_GetDigitalState", "on"},
};
// clang-format on

}  // namespace

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Analog: return "analog";
    case Power: return "power";
    case Digital: return "digital";
    }
    return "?";
}

std::optional<Kind> parse_kind(std::string_view text) {
    for (Kind k : kKinds)
        if (kind_name(k) == text) return k;
    return std::nullopt;
}

std::string_view unit_symbol(Unit unit) {
    switch (unit) {
    case Volt: return "V";
    case Ampere: return "A";
    case Unit::State: return "";
    }
    return "";
}

std::span<const Quantity> quantities(Kind kind) {
    switch (kind) {
    case Analog: return kAnalog;
    case Power: return kPower;
    case Digital: return kDigital;
    }
    return {};
}

const Quantity *find_quantity(Kind kind, std::string_view name) {
    for (const Quantity &q : quantities(kind))
        if (q.name == name) return &q;
    return nullptr;
}

size_t quantity_index(const Quantity &q) {
    auto all = quantities(q.kind);
    return size_t(&q - all.data());
}

namespace {
double steps_per_unit(Unit unit) { return unit == Ampere ? 1000.0 : unit == Volt ? 100.0 : 1.0; }
}  // namespace

long long to_steps(double value, Unit unit) {
    const int shift = unit == Ampere ? 3 : unit == Volt ? 2 : 0;  // decimal digits of a step
    // Far beyond any limit: only the sign matters (and llround would overflow).
    constexpr double kFar = 1e15;
    if (std::isnan(value)) return 0;
    if (std::fabs(value * steps_per_unit(unit)) > kFar) return value > 0 ? (long long)kFar : -(long long)kFar;
    // Halves go away from zero in the decimal text the value came from, not in its binary neighbour:
    // 1.005 V is 1.00499999999999989... as a double and must still be 1.01 V. The shortest text that reads
    // back as the double is that decimal text (what the user typed, Python's repr).
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return std::llround(value * steps_per_unit(unit));
    std::string_view text(buf, size_t(end - buf));  // "-1.005e+00"
    bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    size_t e = text.find('e');
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    unsigned long long digits = 0;  // at most 17 significant digits
    int count = 0;
    for (char c : text.substr(0, e))
        if (c != '.') {
            digits = digits * 10 + unsigned(c - '0');
            ++count;
        }
    // value = digits * 10^(exponent - count + 1); in steps, shift more.
    int scale = exponent - count + 1 + shift;
    unsigned long long steps = digits;
    if (scale >= 0) {
        for (int i = 0; i < scale; ++i) steps *= 10;  // bounded by kFar
    } else if (scale < -18) {
        steps = 0;  // less than half a step
    } else {
        unsigned long long divisor = 1;
        for (int i = 0; i < -scale; ++i) divisor *= 10;
        steps = digits / divisor + (digits % divisor >= divisor / 2 ? 1 : 0);
    }
    return negative ? -(long long)steps : (long long)steps;
}

double round_to_step(double value, Unit unit) {
    if (unit == Unit::State) return value;
    // Divide by the step count per unit rather than multiply by the inexact
    // step, so 57 steps print as 0.57, not 0.5700000000000001.
    return double(to_steps(value, unit)) / steps_per_unit(unit);
}

}  // namespace tavlo::common
