// SCPI commands that talk to the board, on top of the shared layer: its
// table of quantities and its limit checks before sending.
#include "board_calls.h"
#include "session.h"

#include "tavlo_common/board.h"
#include "tavlo_common/instrument.h"
#include "tavlo_common/text.h"

#include <cmath>
#include <cstdio>

namespace tavlo::scpi {
namespace {

using common::Kind;
using common::Quantity;

using common::fixed;

// SCPI's not-a-number, for a reading the board lacks.
constexpr const char *kNan = "9.91E+37";

// ---- IEEE 488.2 commands that need the board

void idn_q(Context &c) {
    common::Identity id = reading(c, "read_identity", [&] { return common::read_identity(c.session.slot()); });
    c.reply = common::idn_text(common::instrument_identity(id));
}

// The safe state of the connection's slot: allowed whoever holds the lock.
void rst(Context &c) {
    // A list running on would switch the outputs on again at its next step.
    c.instrument.sequencer().halt("a *RST ended the list");
    scpi_errors([&] { c.instrument.off(c.client, c.session.slot()); });
    // Slew rates back to none, as at start.
    c.instrument.ramps().reset(c.session.slot());
}

void tst_q(Context &c) {
    bool ok = false;
    try {
        ok = reading(c, "self_test", [&] {
            if (!common::board_present(c.session.slot())) return false;
            common::read_identity(c.session.slot());
            return true;
        });
    } catch (const ScpiError &) {
        // A self-test that cannot reach the board has failed; that is its answer.
    }
    c.reply = ok ? "0" : "1";
}

// ---- SYSTem and MEASure

void uptime_q(Context &c) {
    c.reply = fixed(reading(c, "read_uptime", [&] { return common::read_uptime(c.session.slot()); }), 3);
}

common::Capabilities capabilities(Context &c) {
    return reading(c, "read_capabilities", [&] { return common::read_capabilities(c.session.slot()); });
}

void cap_analog_q(Context &c) {
    auto caps = capabilities(c);
    c.reply = join({std::to_string(caps.analog.count), fixed(caps.analog.min, 2), fixed(caps.analog.max, 2)});
}

void cap_power_q(Context &c) {
    auto caps = capabilities(c);
    c.reply = join({std::to_string(caps.power.count), fixed(caps.power.min, 2), fixed(caps.power.max, 2),
                    fixed(caps.power.currmax, 3)});
}

void cap_digital_q(Context &c) { c.reply = std::to_string(capabilities(c).digital.count); }

void supply_q(Context &c) {
    auto hk = reading(c, "read_housekeeping", [&] { return common::read_housekeeping(c.session.slot()); });
    auto show = [](std::optional<double> v) { return v ? fixed(*v, 3) : std::string(kNan); };
    c.reply = join({show(hk.supply_5v), show(hk.supply_3v)});
}

void temperature_q(Context &c) {
    auto hk = reading(c, "read_housekeeping", [&] { return common::read_housekeeping(c.session.slot()); });
    c.reply = hk.temperature_c ? fixed(*hk.temperature_c, 2) : kNan;
}

// ---- Outputs: one template per quantity of the shared table

const Quantity &quantity(Kind kind, std::string_view name) { return *common::find_quantity(kind, name); }

void apply(Context &c, const Quantity &q, const std::vector<unsigned> &channels, std::optional<double> value,
           Number::Special special) {
    uint8_t slot = c.session.slot();
    std::vector<common::ChannelSettings> plan;
    if (value) {
        for (unsigned ch : channels) plan.push_back({ch, {{&q, *value}}});
    } else {
        // MIN and MAX (setpoints and limits, never states) differ per channel: each channel gets its own, all
        // checked before any is sent.
        plan = reading(c, "value_range", [&] {
            std::vector<common::ChannelSettings> each;
            for (unsigned ch : common::channels_of(slot, q.kind, channels)) {
                auto [min, max] = common::value_range(slot, q, ch);
                each.push_back({ch, {{&q, special == Number::Special::Min ? min : max}}});
            }
            return each;
        });
    }
    // Through the ramps: a setpoint with a slew rate moves there over time.
    scpi_errors([&] { c.instrument.ramps().apply(c.client, slot, q.kind, plan); });
}

void set_value(Context &c, const Quantity &q) {
    auto channels = channel_list(c.command.params[1]);
    Number n = parse_number(c.command.params[0], q.unit == common::Unit::Ampere ? Unit::Ampere : Unit::Volt, true);
    std::optional<double> value;
    if (n.special == Number::Special::None) value = n.value;
    apply(c, q, channels, value, n.special);
}

void set_state(Context &c, const Quantity &q) {
    auto channels = channel_list(c.command.params[1]);
    apply(c, q, channels, parse_bool(c.command.params[0]) ? 1.0 : 0.0, Number::Special::None);
}

// A setting's first parameter is the value; a lone channel list means the
// value is missing, a lone value that the list is.
std::string setting_missing(const Command &cmd) {
    if (cmd.params.empty()) return "a value and a channel list such as (@1) are needed";
    return looks_like_channel_list(cmd.params[0]) ? "a value is needed before the channel list"
                                                  : "a channel list such as (@1) is needed";
}
// A value and a channel list.
constexpr Params kSetting{2, 2, setting_missing};
// An optional channel list.
constexpr Params kReading{0, 1};

template <Kind K, size_t Q> void q_set(Context &c) {
    const Quantity &q = common::quantities(K)[Q];
    if (q.unit == common::Unit::State)
        set_state(c, q);
    else
        set_value(c, q);
}

template <Kind K, size_t Q> void q_query(Context &c) { c.reply = read_values(c, common::quantities(K)[Q]); }

// ROUTe: closed = on = b-c.
template <bool Close> void route(Context &c) {
    apply(c, quantity(Kind::Digital, "on"), channel_list(c.command.params[0]), Close ? 1.0 : 0.0,
          Number::Special::None);
}

template <bool Close> void route_q(Context &c) {
    std::string states = read_values(c, quantity(Kind::Digital, "on"));
    if (!Close)
        for (char &ch : states) ch = ch == '1' ? '0' : ch == '0' ? '1' : ch;
    c.reply = states;
}

constexpr Kind A = Kind::Analog, P = Kind::Power;
namespace pos = common::position;

const CommandRow kBoard[] = {
    // pattern, set, query, set parameters, query parameters
    {"*IDN", nullptr, idn_q, 0, 0},
    {"*RST", rst, nullptr, 0, 0},
    {"*TST", nullptr, tst_q, 0, 0},
    {"SYSTem:UPTime", nullptr, uptime_q, 0, 0},
    {"SYSTem:CAPability:ANALog", nullptr, cap_analog_q, 0, 0},
    {"SYSTem:CAPability:POWer", nullptr, cap_power_q, 0, 0},
    {"SYSTem:CAPability:DIGital", nullptr, cap_digital_q, 0, 0},
    {"MEASure:SUPPly", nullptr, supply_q, 0, 0},
    {"MEASure:TEMPerature", nullptr, temperature_q, 0, 0},
    {"[SOURce:]ANALog:VOLTage[:LEVel]", q_set<A, pos::kAnalogVolt>, q_query<A, pos::kAnalogVolt>, kSetting, kReading},
    {"[SOURce:]ANALog:VOLTage:LIMit:LOWer", q_set<A, pos::kAnalogMin>, q_query<A, pos::kAnalogMin>, kSetting, kReading},
    {"[SOURce:]ANALog:VOLTage:LIMit:UPPer", q_set<A, pos::kAnalogMax>, q_query<A, pos::kAnalogMax>, kSetting, kReading},
    {"[SOURce:]ANALog:STATe", q_set<A, pos::kAnalogOn>, q_query<A, pos::kAnalogOn>, kSetting, kReading},
    {"[SOURce:]POWer:VOLTage[:LEVel]", q_set<P, pos::kPowerVolt>, q_query<P, pos::kPowerVolt>, kSetting, kReading},
    {"[SOURce:]POWer:CURRent[:LEVel]", q_set<P, pos::kPowerCurr>, q_query<P, pos::kPowerCurr>, kSetting, kReading},
    {"[SOURce:]POWer:VOLTage:LIMit:LOWer", q_set<P, pos::kPowerMin>, q_query<P, pos::kPowerMin>, kSetting, kReading},
    {"[SOURce:]POWer:VOLTage:LIMit:UPPer", q_set<P, pos::kPowerMax>, q_query<P, pos::kPowerMax>, kSetting, kReading},
    {"[SOURce:]POWer:CURRent:LIMit", q_set<P, pos::kPowerCurrmax>, q_query<P, pos::kPowerCurrmax>, kSetting, kReading},
    {"[SOURce:]POWer:STATe", q_set<P, pos::kPowerOn>, q_query<P, pos::kPowerOn>, kSetting, kReading},
    // A channel list.
    {"ROUTe:CLOSe", route<true>, route_q<true>, 1, kReading},
    {"ROUTe:OPEN", route<false>, route_q<false>, 1, kReading},
};

}  // namespace

std::span<const CommandRow> board_commands() { return kBoard; }

}  // namespace tavlo::scpi
