// The common power supplies' words on this board's power outputs: OUTPut[:STATe] and APPLy, each with a channel
// list, and their queries. The board sets its outputs but measures none of them: MEASure and FETCh of a voltage,
// current or power answer -241, never a setpoint passed off as a reading.
#include "board_calls.h"
#include "session.h"

namespace tavlo::scpi {
namespace {

using common::Kind;
namespace pos = common::position;

const common::Quantity &power(size_t position) { return common::quantities(Kind::Power)[position]; }

// Settings of the power outputs, as any setting: through the instrument's ramps.
void set_power(Context &c, const std::vector<unsigned> &channels, const std::vector<common::Setting> &settings) {
    std::vector<common::ChannelSettings> plan;
    for (unsigned ch : channels) plan.push_back({ch, settings});
    scpi_errors([&] { c.instrument.ramps().apply(c.client, c.session.slot(), Kind::Power, plan); });
}

void output(Context &c) {
    std::vector<unsigned> channels = channel_list(c.command.params[1]);
    set_power(c, channels, {{&power(pos::kPowerOn), parse_bool(c.command.params[0]) ? 1.0 : 0.0}});
}

void output_q(Context &c) { c.reply = read_values(c, power(pos::kPowerOn)); }

void apply(Context &c) {
    double volt = parse_number(c.command.params[0], Unit::Volt, false).value;
    double curr = parse_number(c.command.params[1], Unit::Ampere, false).value;
    std::vector<unsigned> channels = channel_list(c.command.params[2]);
    set_power(c, channels, {{&power(pos::kPowerVolt), volt}, {&power(pos::kPowerCurr), curr}});
}

// Per channel its voltage and current setpoints: "5.00,0.500,12.00,1.000" for (@1,2).
void apply_q(Context &c) {
    std::optional<std::vector<unsigned>> listed;
    if (!c.command.params.empty()) listed = channel_list(c.command.params[0]);
    c.reply = reading(c, "read_channels", [&] {
        uint8_t slot = c.session.slot();
        std::vector<std::string> out;
        for (const common::ChannelReading &r :
             common::read_channels(slot, Kind::Power, common::channels_of(slot, Kind::Power, listed))) {
            out.push_back(value_text(r.value("volt"), common::Unit::Volt));
            out.push_back(value_text(r.value("curr"), common::Unit::Ampere));
        }
        return join(out);
    });
}

void hardware_missing(Context &) {
    throw ScpiError{-241, "the board measures none of its outputs; ANALog:VOLTage?, POWer:VOLTage? and "
                          "POWer:CURRent? give the setpoints"};
}

std::string apply_missing(const Command &cmd) {
    size_t values = 0;
    for (std::string_view p : cmd.params)
        if (!looks_like_channel_list(p)) ++values;
    return values < 2 ? "a voltage and a current are needed before the channel list"
                      : "a channel list such as (@1) is needed";
}

std::string output_missing(const Command &cmd) {
    if (cmd.params.empty()) return "ON or OFF and a channel list such as (@1) are needed";
    return looks_like_channel_list(cmd.params[0]) ? "ON or OFF is needed before the channel list"
                                                  : "a channel list such as (@1) is needed";
}

constexpr Params kReading{0, 1};

const CommandRow kSupplyRows[] = {
    // pattern, set, query, set parameters, query parameters
    {"OUTPut[:STATe]", output, output_q, Params{2, 2, output_missing}, kReading},
    {"APPLy", apply, apply_q, Params{3, 3, apply_missing}, kReading},
    {"MEASure[:SCALar]:VOLTage[:DC]", nullptr, hardware_missing, 0, kReading},
    {"MEASure[:SCALar]:CURRent[:DC]", nullptr, hardware_missing, 0, kReading},
    {"MEASure[:SCALar]:POWer[:DC]", nullptr, hardware_missing, 0, kReading},
    {"FETCh[:SCALar]:VOLTage[:DC]", nullptr, hardware_missing, 0, kReading},
    {"FETCh[:SCALar]:CURRent[:DC]", nullptr, hardware_missing, 0, kReading},
    {"FETCh[:SCALar]:POWer[:DC]", nullptr, hardware_missing, 0, kReading},
};

}  // namespace

std::span<const CommandRow> supply_commands() { return kSupplyRows; }

}  // namespace tavlo::scpi
