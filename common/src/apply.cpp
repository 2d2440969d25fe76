// Checked settings: the channels and values checked against what the board
// holds, then written in the safe order. Exchanges are spent on the writes:
// the hardware properties come from the slot's kept knowledge, and of the
// channel only the limits a check needs are read (or kept ones used).
#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"
#include "tavlo_common/owner.h"
#include "tavlo_common/write_watch.h"

#include <algorithm>

namespace tavlo::common {
namespace {

bool is_set(const std::vector<Setting> &settings, std::string_view name) {
    return std::any_of(settings.begin(), settings.end(), [&](const Setting &s) { return s.quantity->name == name; });
}

// Names of the channel's limits, as they are before the command, that the
// checks and the safe order of these settings need: the bounds of each
// value the command does not set itself, and the old maximum when both
// limits change (it decides which goes first).
std::vector<std::string_view> limits_needed(const std::vector<Setting> &settings) {
    std::vector<std::string_view> out;
    auto add = [&](std::string_view name) {
        if (!name.empty() && !is_set(settings, name) && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    };
    for (const Setting &s : settings)
        if (s.quantity->unit != Unit::State) {
            add(s.quantity->lower);
            add(s.quantity->upper);
        }
    if (is_set(settings, "min") && is_set(settings, "max") && std::find(out.begin(), out.end(), "max") == out.end())
        out.push_back("max");
    return out;
}

// What a check of one channel rests on: the limits it needs (the others 0)
// and whether any of it was kept rather than read now.
struct Basis {
    ChannelReading now;
    bool kept = false;
};

// Reads (or takes kept) the limits of one channel that the settings need.
Basis channel_basis(uint8_t slot, Kind kind, unsigned channel, const std::vector<Setting> &settings, bool fresh) {
    Basis b{{kind, channel, std::vector<double>(quantities(kind).size(), 0.0)}, false};
    for (std::string_view name : limits_needed(settings)) {
        const Quantity &q = *find_quantity(kind, name);
        std::optional<double> v = fresh ? std::nullopt : memory::limit(slot, q, channel);
        if (v)
            b.kept = true;
        else
            v = read_quantity(slot, q, channel);
        b.now.values.at(quantity_index(q)) = *v;
    }
    return b;
}

// What a watched write had before: kept, else read once (kept from then on). A read that fails leaves it unknown;
// the write goes ahead and reports its own failure.
std::optional<double> value_before(uint8_t slot, const Quantity &q, unsigned channel) {
    if (std::optional<double> kept = memory::value(slot, q, channel)) return kept;
    if (!memory::keeps_limits()) return std::nullopt;
    try {
        return read_quantity(slot, q, channel);
    } catch (const Error &) {
        return std::nullopt;
    }
}

// Writes one channel's settings in the safe order; the slot is selected.
void write_in_safe_order(uint8_t slot, unsigned channel, const std::vector<Setting> &settings,
                         const ChannelReading &current) {
    auto ch = uint8_t(channel - 1);
    for (const Setting &s : safe_order(settings, current)) {
        const Quantity &q = *s.quantity;
        double value = round_to_step(s.value, q.unit);  // the step the checks compared
        std::optional<double> before = watch::watched() ? value_before(slot, q, channel) : std::nullopt;
        if (q.unit == Unit::State)
            check_call(q.set_name, q.set_state(ch, value != 0 ? 1 : 0));
        else
            check_call(q.set_name, q.set_value(ch, value));
        memory::note(slot, q, channel, value);
        watch::written({slot, &q, channel, before, value, false});
    }
}

}  // namespace

std::vector<unsigned> channels_of(uint8_t slot, Kind kind, const std::optional<std::vector<unsigned>> &listed) {
    auto pick = [&](const Capabilities &caps) {
        std::vector<unsigned> channels = listed ? *listed : all_channels(kind, caps);
        check_channels(kind, channels, caps);
        return channels;
    };
    std::optional<Capabilities> kept = memory::capabilities(slot);
    if (!kept) return pick(fresh_capabilities(slot));
    try {
        return pick(*kept);
    } catch (const Error &e) {
        if (e.fault() != Fault::Refused) throw;
    }
    // Refused on kept properties: the board as it is now decides.
    return pick(fresh_capabilities(slot));
}

std::pair<double, double> value_range(uint8_t slot, const Quantity &q, unsigned channel) {
    channels_of(slot, q.kind, std::vector<unsigned>{channel});
    if (q.role == Role::Setpoint) {
        // The channel's own limits bound a setpoint.
        auto bound = [&](std::string_view name) {
            if (name.empty()) return 0.0;
            const Quantity &limit = *find_quantity(q.kind, name);
            if (std::optional<double> kept = memory::limit(slot, limit, channel)) return *kept;
            return read_quantity(slot, limit, channel);
        };
        return {bound(q.lower), bound(q.upper)};
    }
    Capabilities caps = read_capabilities(slot);
    if (q.hardware == HardwareLimit::Current) return {0.0, caps.power.currmax};
    if (q.kind == Kind::Analog) return {caps.analog.min, caps.analog.max};
    return {caps.power.min, caps.power.max};
}

namespace {

// Checks every channel of the plan before anything is sent, then writes
// channel by channel. given: the caller's capabilities, else the slot's.
void apply_plan(uint8_t slot, Kind kind, const std::vector<ChannelSettings> &plan, const Capabilities *given) {
    for (const ChannelSettings &c : plan)
        for (const Setting &s : c.settings)
            if (s.quantity->kind != kind) throw Error(Fault::Syntax, "setting of another kind");
    if (owner::linked()) {
        std::optional<Capabilities> caps = given ? std::optional<Capabilities>(*given) : std::nullopt;
        return owner::ask_ok({.op = local::Op::Apply, .slot = slot, .kind = kind, .plan = plan, .caps = caps});
    }
    std::vector<ChannelReading> now;
    bool kept = false;  // whether the check so far rested on kept knowledge
    auto check = [&](bool fresh) {
        now.clear();
        kept = !given && !fresh && memory::capabilities(slot).has_value();
        Capabilities caps = given ? *given : fresh ? fresh_capabilities(slot) : read_capabilities(slot);
        for (const ChannelSettings &c : plan) check_channels(kind, {c.channel}, caps);
        for (const ChannelSettings &c : plan) {
            Basis b = channel_basis(slot, kind, c.channel, c.settings, fresh);
            kept = kept || b.kept;
            check_settings(c.settings, b.now, caps);
            now.push_back(std::move(b.now));
        }
    };
    try {
        check(false);
    } catch (const Error &e) {
        // A refusal on what was just read stands; one on kept knowledge is
        // decided again by what the board holds now.
        if (e.fault() != Fault::Refused || !kept) throw;
        check(true);
    }
    select_slot(slot);
    for (size_t i = 0; i < plan.size(); ++i) write_in_safe_order(slot, plan[i].channel, plan[i].settings, now[i]);
}

}  // namespace

void apply_each(uint8_t slot, Kind kind, const std::vector<ChannelSettings> &plan) {
    apply_plan(slot, kind, plan, nullptr);
}

void apply_each(uint8_t slot, Kind kind, const std::vector<ChannelSettings> &plan, const Capabilities &caps) {
    apply_plan(slot, kind, plan, &caps);
}

void apply(uint8_t slot, Kind kind, const std::vector<unsigned> &channels, const std::vector<Setting> &settings) {
    std::vector<ChannelSettings> plan;
    for (unsigned ch : channels) plan.push_back({ch, settings});
    apply_each(slot, kind, plan);
}

std::vector<ChannelReading> apply_settings(uint8_t slot, Kind kind, const std::vector<unsigned> &channels,
                                           const std::vector<Setting> &settings, const Capabilities &caps) {
    std::vector<ChannelSettings> plan;
    for (unsigned ch : channels) plan.push_back({ch, settings});
    apply_plan(slot, kind, plan, &caps);
    return read_channels(slot, kind, channels);
}

void apply_to_channel(uint8_t slot, Kind kind, unsigned channel, const std::vector<Setting> &settings,
                      const Capabilities &caps) {
    apply_plan(slot, kind, {{channel, settings}}, &caps);
}

}  // namespace tavlo::common
