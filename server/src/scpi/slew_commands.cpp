// Slew rates: [SOURce:]ANALog:VOLTage:SLEW, POWer:VOLTage:SLEW, POWer:CURRent:SLEW, each <rate>|MAXimum|INFinity
// with a channel list, and their queries. The instrument's ramps keep the rates and ramp with them.
#include "board_calls.h"
#include "session.h"

#include "instrument/ramps.h"

#include "tavlo_common/text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tavlo::scpi {
namespace {

using common::Kind;

// SCPI's infinity (9.9E+37) for no rate.
constexpr const char *kInfinityText = "9.9E+37";

// Compares after upper-casing text, so both forms must be given in upper case; only whole forms
// match: "inf" and "Infinity" do, "INFI" does not.
bool is_word(std::string_view text, std::string_view short_form, std::string_view long_form) {
    auto same = [&](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
        return true;
    };
    return same(short_form) || same(long_form);
}

// params[0] is the rate and params[1] the channel list. INFinity means no rate, MAXimum takes
// Ramps::max_rate from the capabilities read at that moment, and MINimum is refused with -224.
template <Kind K, size_t Q> void slew(Context &c) {
    const common::Quantity &q = common::quantities(K)[Q];
    std::string_view text = c.command.params[0];
    std::vector<unsigned> channels = channel_list(c.command.params[1]);
    uint8_t slot = c.session.slot();
    double rate = 0;
    if (is_word(text, "INF", "INFINITY")) {
        rate = std::numeric_limits<double>::infinity();
    } else {
        Number n = parse_number(text, Unit::None, true);
        if (n.special == Number::Special::Min)
            throw ScpiError{-224, "a slew rate takes a number, MAXimum or INFinity, not MINimum"};
        if (n.special == Number::Special::Max) {
            common::Capabilities caps =
                reading(c, "read_capabilities", [&] { return common::read_capabilities(slot); });
            rate = server::Ramps::max_rate(q, caps);
        } else {
            rate = n.value;
        }
    }
    // One rate for every listed channel; the ramps keep it, and scpi_errors turns their refusals
    // into SCPI errors.
    scpi_errors([&] { c.instrument.ramps().set_rate(c.client, slot, q, channels, rate); });
}

// Six significant digits: 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
std::string rate_text(double rate) {
    if (std::isinf(rate)) return kInfinityText;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", rate);
    return buf;
}

// Without a channel list, channels_of picks the channels from the board's capabilities. The reply
// is one rate per channel, in the order it returns them.
template <Kind K, size_t Q> void slew_q(Context &c) {
    const common::Quantity &q = common::quantities(K)[Q];
    uint8_t slot = c.session.slot();
    std::optional<std::vector<unsigned>> listed;
    if (!c.command.params.empty()) listed = channel_list(c.command.params[0]);
    std::vector<unsigned> channels =
        reading(c, "read_capabilities", [&] { return common::channels_of(slot, q.kind, listed); });
    std::vector<std::string> out;
    for (unsigned ch : channels) out.push_back(rate_text(c.instrument.ramps().rate(slot, q, ch)));
    c.reply = join(out);
}

// Picks the message for a short command: a lone parameter that looks like a channel list means the
// rate was left out.
std::string slew_missing(const Command &cmd) {
    if (cmd.params.empty()) return "a rate and a channel list such as (@1) are needed";
    return looks_like_channel_list(cmd.params[0]) ? "a rate is needed before the channel list"
                                                  : "a channel list such as (@1) is needed";
}
// A set takes exactly the rate and the list; a query takes at most the list.
constexpr Params kSlew{2, 2, slew_missing};
constexpr Params kReading{0, 1};

constexpr Kind A = Kind::Analog, P = Kind::Power;
namespace pos = common::position;

// The template arguments pick each row's quantity by kind and position.
const CommandRow kSlewRows[] = {
    // pattern, set, query, set parameters, query parameters
    {"[SOURce:]ANALog:VOLTage:SLEW", slew<A, pos::kAnalogVolt>, slew_q<A, pos::kAnalogVolt>, kSlew, kReading},
    {"[SOURce:]POWer:VOLTage:SLEW", slew<P, pos::kPowerVolt>, slew_q<P, pos::kPowerVolt>, kSlew, kReading},
    {"[SOURce:]POWer:CURRent:SLEW", slew<P, pos::kPowerCurr>, slew_q<P, pos::kPowerCurr>, kSlew, kReading},
};

}  // namespace

std::span<const CommandRow> slew_commands() { return kSlewRows; }

}  // namespace tavlo::scpi
