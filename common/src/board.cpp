// Board operations through the C API: slot choice, capabilities, channel
// reads, the checks of settings and their safe order.
#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"
#include "tavlo_common/owner.h"

#include <korvan.h>
#include <tavlo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavlo::common {
namespace {

using local::Op;

// Values with a magnitude of at least 1e9, and NaN (which also fails the < test), are printed
// unrounded with %g. Other values are rounded to the board step: amps to 3 decimals, everything
// else as volts to 2.
std::string format_value(double value, Unit unit) {
    char buf[64];
    // Far beyond any board's range the board's steps would overflow: such a value is shown as it was given.
    if (!(std::fabs(value) < 1e9))
        std::snprintf(buf, sizeof buf, "%g %s", value, unit == Unit::Ampere ? "A" : "V");
    else if (unit == Unit::Ampere)
        std::snprintf(buf, sizeof buf, "%.3f A", round_to_step(value, unit));
    else
        std::snprintf(buf, sizeof buf, "%.2f V", round_to_step(value, unit));
    return buf;
}

std::string format_range(double lo, double hi, Unit unit) {
    std::string a = format_value(lo, unit), b = format_value(hi, unit);
    // Drops the two-character " V" or " A" suffix from the lower bound so the unit appears once.
    return a.substr(0, a.size() - 2) + ".." + b;  // "-10.00..10.00 V"
}

// Joins slots as "3", "3 and 7", or "1, 3 and 7".
std::string slot_list(const std::vector<uint8_t> &slots) {
    std::string s;
    for (size_t i = 0; i < slots.size(); ++i)
        s += (i == 0 ? "" : i + 1 == slots.size() ? " and " : ", ") + std::to_string(slots[i]);
    return s;
}

std::string channel_label(Kind kind, unsigned channel) {
    return std::string(kind_name(kind)) + " channel " + std::to_string(channel);
}

}  // namespace

// The port is set in the environment before KORVAN_Open. Kept knowledge is dropped before the
// open, so it is gone even if the open fails.
void open_adapter(const std::optional<std::string> &port) {
    if (port && setenv("KORVAN_PORT", port->c_str(), 1) != 0)
        throw Error(Fault::Syntax, "cannot set KORVAN_PORT to \"" + *port + "\"");
    // Another port, or the same one opened again (a private bus starts with fresh cards): nothing known holds.
    memory::forget_all();
    check_call("KORVAN_Open", KORVAN_Open());
}

// On failure the slot's kept knowledge is forgotten before throwing. On success the selection is
// recorded with the memory.
void select_slot(uint8_t slot) {
    if (auto call = failed_call("KORVAN_SetSlot", KORVAN_SetSlot(slot, 1, 0))) {
        memory::forget(slot);
        throw Error(std::move(*call));
    }
    memory::selected(slot);
}

// Only a bad slot or a missing acknowledgement means "no board"; any other failed call throws.
bool board_present(uint8_t slot) {
    if (owner::linked()) return owner::ask<bool>({.op = Op::Present, .slot = slot});
    // The scan rule. A slot the port cannot select is outside its slot
    // mapping: nothing can answer there.
    if (auto call = failed_call("KORVAN_SetSlot", KORVAN_SetSlot(slot, 1, 0))) {
        memory::forget(slot);
        if (call->status == KORVAN_E_BAD_SLOT) return false;
        throw Error(std::move(*call));
    }
    memory::selected(slot);
    uint8_t found = 0;
    // Something that takes the probe but not the identification query is
    // another device at the card's address, not a board.
    if (auto call = failed_call("TAVLO_Check", TAVLO_Check(&found))) {
        if (call->status == KORVAN_E_NO_ACK) return false;
        throw Error(std::move(*call));
    }
    // Whatever was known of the slot went with its board.
    if (!found) memory::forget(slot);
    return found != 0;
}

// Unlike board_present, every failure here throws, and nothing kept is forgotten when no board
// answers.
bool check_board(uint8_t slot) {
    if (owner::linked()) return owner::ask<bool>({.op = Op::Check, .slot = slot});
    select_slot(slot);
    uint8_t found = 0;
    check_call("TAVLO_Check", TAVLO_Check(&found));
    return found != 0;
}

std::vector<uint8_t> scan_slots() {
    if (owner::linked()) return owner::ask<std::vector<uint8_t>>({.op = Op::Scan});
    std::vector<uint8_t> found;
    // The counter is unsigned because a uint8_t counter would wrap after 255 and never end the
    // loop. An unexpected failure in any slot ends the whole scan with that error.
    for (unsigned slot = 0; slot <= 255; ++slot)
        if (board_present(uint8_t(slot))) found.push_back(uint8_t(slot));
    return found;
}

// The slot comes from an explicit text first, then a non-empty TAVLO_SLOT, then a scan that must
// find exactly one board. Both scan errors carry the slots found.
uint8_t choose_slot(const std::optional<std::string> &slot_text) {
    if (slot_text) return parse_slot(*slot_text);
    if (const char *env = std::getenv("TAVLO_SLOT"); env && *env) {
        try {
            return parse_slot(env);
        } catch (const Error &e) {
            throw Error(Fault::Syntax, std::string("TAVLO_SLOT: ") + e.what());
        }
    }
    std::vector<uint8_t> found = scan_slots();
    if (found.empty())
        throw Error(Fault::NoBoard, "no board found in slots 0..255; use --slot N to name its slot", found);
    if (found.size() > 1)
        throw Error(Fault::Ambiguous, "boards found in slots " + slot_list(found) + "; use --slot N to choose one",
                    found);
    return found.front();
}

unsigned Capabilities::count(Kind kind) const {
    switch (kind) {
    case Kind::Analog: return analog.count;
    case Kind::Power: return power.count;
    case Kind::Digital: return digital.count;
    }
    // Reached only for a value outside the three kinds, which then count zero channels.
    return 0;
}

// Kept capabilities are used when present; fresh_capabilities reads and keeps them otherwise.
Capabilities read_capabilities(uint8_t slot) {
    if (owner::linked()) return owner::ask<Capabilities>({.op = Op::Capabilities, .slot = slot});
    if (std::optional<Capabilities> kept = memory::capabilities(slot)) return *kept;
    return fresh_capabilities(slot);
}

Capabilities fresh_capabilities(uint8_t slot) {
    // The owner keeps them only as long as the board in the slot stays the same.
    if (owner::linked()) return owner::ask<Capabilities>({.op = Op::Capabilities, .slot = slot});
    select_slot(slot);
    Capabilities c;
    uint8_t n = 0;
    check_call("TAVLO_GetAnalogCapability", TAVLO_GetAnalogCapability(&n, &c.analog.min, &c.analog.max));
    c.analog.count = n;
    check_call("TAVLO_GetPowerCapability", TAVLO_GetPowerCapability(&n, &c.power.min, &c.power.max, &c.power.currmax));
    c.power.count = n;
    n = 0;
    check_call("TAVLO_GetDigitalCapability", TAVLO_GetDigitalCapability(&n));
    c.digital.count = n;
    // Limits are rounded to the board step before being kept, so check_settings compares settings
    // to them in whole steps without float noise.
    c.analog.min = round_to_step(c.analog.min, Unit::Volt);
    c.analog.max = round_to_step(c.analog.max, Unit::Volt);
    c.power.min = round_to_step(c.power.min, Unit::Volt);
    c.power.max = round_to_step(c.power.max, Unit::Volt);
    c.power.currmax = round_to_step(c.power.currmax, Unit::Ampere);
    memory::keep(slot, c);
    return c;
}

// Channels are 1-based. The first one out of range throws Refused, and an empty list passes.
void check_channels(Kind kind, const std::vector<unsigned> &channels, const Capabilities &caps) {
    unsigned count = caps.count(kind);
    for (unsigned ch : channels) {
        if (ch >= 1 && ch <= count) continue;
        std::string name(kind_name(kind));
        if (count == 0) throw Error(Fault::Refused, "the board has no " + name + " channels");
        throw Error(Fault::Refused, "no " + channel_label(kind, ch) + ": the board has " + name + " channels 1.." +
                                        std::to_string(count));
    }
}

std::vector<unsigned> all_channels(Kind kind, const Capabilities &caps) {
    std::vector<unsigned> out;
    for (unsigned ch = 1; ch <= caps.count(kind); ++ch) out.push_back(ch);
    return out;
}

double ChannelReading::value(std::string_view name) const {
    const Quantity *q = find_quantity(kind, name);
    // A name the kind lacks reads as 0.0.
    return q ? values.at(quantity_index(*q)) : 0.0;
}

// The state mask is fetched at the first state quantity and reused for every later channel, with
// bit ch-1 giving channel ch. Values are returned rounded to the step, while the unrounded value
// goes to memory::note.
std::vector<ChannelReading> read_channels(uint8_t slot, Kind kind, const std::vector<unsigned> &channels) {
    if (owner::linked())
        return owner::ask<std::vector<ChannelReading>>(
            {.op = Op::ReadChannels, .slot = slot, .kind = kind, .channels = channels});
    select_slot(slot);
    auto qs = quantities(kind);
    std::optional<uint8_t> mask;
    std::vector<ChannelReading> out;
    for (unsigned ch : channels) {
        ChannelReading r{kind, ch, {}};
        for (const Quantity &q : qs) {
            if (q.unit == Unit::State) {
                if (!mask) {
                    uint8_t m = 0;
                    check_call(q.get_name, q.get_mask(&m));
                    mask = m;
                }
                r.values.push_back((*mask >> (ch - 1)) & 1u ? 1.0 : 0.0);
                memory::note(slot, q, ch, r.values.back());
            } else {
                double v = 0;
                check_call(q.get_name, q.get_value(uint8_t(ch - 1), &v));
                r.values.push_back(round_to_step(v, q.unit));
                memory::note(slot, q, ch, v);
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The channel is 1-based: it maps to bit channel-1 of the mask or to index channel-1.
double read_quantity(uint8_t slot, const Quantity &q, unsigned channel) {
    if (owner::linked())
        return owner::ask<double>(
            {.op = Op::ReadQuantity, .slot = slot, .kind = q.kind, .quantity = &q, .channels = {channel}});
    select_slot(slot);
    if (q.unit == Unit::State) {
        uint8_t mask = 0;
        check_call(q.get_name, q.get_mask(&mask));
        double on = (mask >> (channel - 1)) & 1u ? 1.0 : 0.0;
        memory::note(slot, q, channel, on);
        return on;
    }
    double v = 0;
    check_call(q.get_name, q.get_value(uint8_t(channel - 1), &v));
    memory::note(slot, q, channel, v);
    return round_to_step(v, q.unit);
}

// Each non-state setting is checked against the board's hardware range first, then against the
// channel's own limits taken from the values after this command. A command that sets a value and a
// new max together is checked against the new max. All comparisons use whole steps. For example,
// value 5 with max 4 throws "is above the channel's max=4.00 V".
void check_settings(const std::vector<Setting> &settings, const ChannelReading &current, const Capabilities &caps) {
    // The channel as it will be once this command's settings are in.
    std::vector<double> after = current.values;
    for (const Setting &s : settings) after.at(quantity_index(*s.quantity)) = s.value;
    auto final_value = [&](std::string_view name) {
        return after.at(quantity_index(*find_quantity(current.kind, name)));
    };
    std::string where = channel_label(current.kind, current.channel);

    for (const Setting &s : settings) {
        const Quantity &q = *s.quantity;
        if (q.unit == Unit::State) continue;
        long long v = to_steps(s.value, q.unit);
        std::string what = where + ": " + std::string(q.name) + "=" + format_value(s.value, q.unit);

        double hw_lo = 0, hw_hi = 0;
        if (q.hardware == HardwareLimit::Voltage) {
            hw_lo = q.kind == Kind::Analog ? caps.analog.min : caps.power.min;
            hw_hi = q.kind == Kind::Analog ? caps.analog.max : caps.power.max;
        } else if (q.hardware == HardwareLimit::Current) {
            hw_hi = caps.power.currmax;
        }
        Refusal refusal{current.channel, std::string(q.name), true, "", "", s.value, hw_lo, hw_hi};
        // A hardware refusal is marked hardware=true and carries the board range.
        if (q.hardware != HardwareLimit::None && (v < to_steps(hw_lo, q.unit) || v > to_steps(hw_hi, q.unit)))
            throw Error(refusal, what + " is outside the board's limits " + format_range(hw_lo, hw_hi, q.unit));

        bool has_lo = !q.lower.empty(), has_hi = !q.upper.empty();
        double lo = has_lo ? final_value(q.lower) : 0, hi = has_hi ? final_value(q.upper) : 0;
        bool below = has_lo && v < to_steps(lo, q.unit);
        bool above = has_hi && v > to_steps(hi, q.unit);
        if (!below && !above) continue;
        refusal.hardware = false;
        refusal.lower = q.lower;
        refusal.upper = q.upper;
        refusal.low = lo;
        refusal.high = hi;
        // When both limits exist, the message gives the whole range; otherwise it names the one
        // limit crossed.
        if (has_lo && has_hi)
            throw Error(refusal, what + " is outside the channel's limits " + format_range(lo, hi, q.unit) + " (" +
                                     std::string(q.lower) + ".." + std::string(q.upper) + ")");
        if (below)
            throw Error(refusal,
                        what + " is below the channel's " + std::string(q.lower) + "=" + format_value(lo, q.unit));
        throw Error(refusal, what + " is above the channel's " + std::string(q.upper) + "=" + format_value(hi, q.unit));
    }
}

// States turned off go first, then limits, then setpoints, then states turned on. The stable sort
// keeps the given order within each rank.
std::vector<Setting> safe_order(const std::vector<Setting> &settings, const ChannelReading &current) {
    auto rank = [&](const Setting &s) {
        switch (s.quantity->role) {
        case Role::State: return s.value != 0 ? 3 : 0;
        case Role::Limit: return 1;
        case Role::Setpoint: return 2;
        }
        return 2;
    };
    std::vector<Setting> out = settings;
    std::stable_sort(out.begin(), out.end(), [&](const Setting &a, const Setting &b) { return rank(a) < rank(b); });
    // Raising both limits past the old maximum: the maximum goes first, so
    // the minimum never passes it on the way (the board clamps to them).
    auto min_it = std::find_if(out.begin(), out.end(), [](const Setting &s) { return s.quantity->name == "min"; });
    auto max_it = std::find_if(out.begin(), out.end(), [](const Setting &s) { return s.quantity->name == "max"; });
    if (min_it != out.end() && max_it != out.end()) {
        // With current max 5 and new min 6, max 8, max goes first: 8, then 6. When lowering both
        // to min 1, max 2, min goes first. A kind without max reads current max as 0.
        bool max_first = to_steps(min_it->value, Unit::Volt) > to_steps(current.value("max"), Unit::Volt);
        if (max_first != (max_it < min_it)) std::iter_swap(min_it, max_it);
    }
    return out;
}

std::string Identity::firmware_text() const {
    char buf[16];
    // The high byte is the major number and the low byte the minor, in two digits: 0x0105 gives
    // "1.05".
    std::snprintf(buf, sizeof buf, "%u.%02u", unsigned(firmware_version >> 8), unsigned(firmware_version & 0xFF));
    return buf;
}

Identity read_identity(uint8_t slot) {
    if (owner::linked()) return owner::ask<Identity>({.op = Op::Identity, .slot = slot});
    select_slot(slot);
    Identity id;
    char text[TAVLO_PROD_ID_SIZE] = {};
    check_call("TAVLO_Prod_ID", TAVLO_Prod_ID(text));
    id.product_id = text;
    check_call("TAVLO_Prod_No", TAVLO_Prod_No(&id.product_number));
    check_call("TAVLO_FW_Ver", TAVLO_FW_Ver(&id.firmware_version));
    char date[TAVLO_FW_DATE_SIZE] = {};
    check_call("TAVLO_FW_Date", TAVLO_FW_Date(date));
    id.firmware_date = date;
    return id;
}

Housekeeping read_housekeeping(uint8_t slot) {
    if (owner::linked()) return owner::ask<Housekeeping>({.op = Op::Housekeeping, .slot = slot});
    select_slot(slot);
    // The board's steps: 1 mV, 0.01 K; rounding drops the float's noise.
    auto reading = [](const char *name, int32_t (*get)(float *), double offset, double per_unit) {
        float v = 0;
        check_call(name, get(&v));
        std::optional<double> out;
        // A negative reading stays empty. Temperature is converted from kelvin: 300.00 gives 26.85
        // °C. Voltages are rounded to 1 mV and temperature to 0.01.
        if (v >= 0) out = std::round((double(v) + offset) * per_unit) / per_unit;
        return out;
    };
    Housekeeping hk;
    hk.supply_5v = reading("TAVLO_Get5V", TAVLO_Get5V, 0.0, 1000.0);
    hk.supply_3v = reading("TAVLO_Get3V", TAVLO_Get3V, 0.0, 1000.0);
    hk.temperature_c = reading("TAVLO_GetTemp", TAVLO_GetTemp, -273.15, 100.0);
    return hk;
}

double read_uptime(uint8_t slot) {
    if (owner::linked()) return owner::ask<double>({.op = Op::Uptime, .slot = slot});
    select_slot(slot);
    double s = 0;
    check_call("TAVLO_GetUptime", TAVLO_GetUptime(&s));
    return s;
}

BoardSample read_sample(uint8_t slot) {
    using clock = std::chrono::steady_clock;
    BoardSample s;
    // The midpoint of the time window around the uptime read stands for the moment that uptime
    // belongs to, and the window width bounds the error. Housekeeping is read after the window
    // closes.
    clock::time_point before = clock::now();
    s.uptime_s = read_uptime(slot);
    s.window = clock::now() - before;
    s.counted_at = before + s.window / 2;
    s.housekeeping = read_housekeeping(slot);
    return s;
}

}  // namespace tavlo::common
