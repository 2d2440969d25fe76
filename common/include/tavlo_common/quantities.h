// The board's output kinds and their quantities: names, units, driver
// calls and which limits bound each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavlo::common {

enum class Kind : uint8_t { Analog, Power, Digital };
inline constexpr Kind kKinds[] = {Kind::Analog, Kind::Power, Kind::Digital};

std::string_view kind_name(Kind kind);  // "analog", "power", "digital"
std::optional<Kind> parse_kind(std::string_view text);

enum class Unit : uint8_t { Volt, Ampere, State };
std::string_view unit_symbol(Unit unit);  // "V", "A", ""

// Where a setting goes in the order of one command on one channel:
// switching off first, then limits, then setpoints, switching on last.
enum class Role : uint8_t { State, Limit, Setpoint };

// Hardware limits from the board's capabilities that bound a quantity.
enum class HardwareLimit : uint8_t {
    None,
    Voltage,  // the kind's capability minimum..maximum
    Current,  // 0..the power capability's maximum current
};

struct Quantity {
    Kind kind;
    std::string_view name;  // volt, curr, min, max, currmax, on
    Unit unit;
    Role role;
    HardwareLimit hardware;
    // The channel's own quantities that bound this one (lower, upper), by
    // name; empty when none. The current setpoint's lower bound is 0.
    std::string_view lower;
    std::string_view upper;

    // Driver calls: value quantities use set_value/get_value, the state
    // uses set_state (one channel) and get_mask (all channels).
    int32_t (*set_value)(uint8_t channel, double value);
    int32_t (*get_value)(uint8_t channel, double *value);
    int32_t (*set_state)(uint8_t channel, int32_t on);
    int32_t (*get_mask)(uint8_t *mask);
    const char *set_name;
    const char *get_name;
    // In words, for messages and attribute names: "voltage", "current limit".
    std::string_view label;
};

// Every quantity of a kind, in the order of their JSON and plain output:
// analog volt, min, max, on; power volt, curr, min, max, currmax, on;
// digital on.
std::span<const Quantity> quantities(Kind kind);
const Quantity *find_quantity(Kind kind, std::string_view name);

// Positions in quantities(kind), for code that names one quantity (the C API's TAVLOBOARD_<KIND>_<NAME> are the
// same numbers).
namespace position {
inline constexpr size_t kAnalogVolt = 0, kAnalogMin = 1, kAnalogMax = 2, kAnalogOn = 3;
inline constexpr size_t kPowerVolt = 0, kPowerCurr = 1, kPowerMin = 2, kPowerMax = 3, kPowerCurrmax = 4,
                        kPowerOn = 5;
inline constexpr size_t kDigitalOn = 0;
}  // namespace position
// Position of a quantity in quantities(kind).
size_t quantity_index(const Quantity &q);

// The board's step: 10 mV, 1 mA. Values are compared, sent and shown in steps. Halves go away from zero in the
// value's decimal text (the shortest that reads back as the double): 1.005 V is 101 steps, -1.005 V -101.
long long to_steps(double value, Unit unit);
// value rounded to the board's step (read-backs print cleanly).
double round_to_step(double value, Unit unit);

}  // namespace tavlo::common
