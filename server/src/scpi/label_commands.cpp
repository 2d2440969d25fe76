// ANALog:LABel, POWer:LABel, ROUTe:LABel: the lab's channel names over SCPI. The names and their rules are the
// instrument's (one list for every client); here only SCPI strings and channel lists.
#include "session.h"

#include "tavlo_common/board.h"
#include "tavlo_common/error.h"

namespace tavlo::scpi {
namespace {

using common::Kind;

// The shared layer's refusals as SCPI errors: a name against the rules -224, a taken name or a channel the
// board lacks -222, anything else (the names file) -200.
template <class F> decltype(auto) name_errors(F &&fn) {
    try {
        return fn();
    } catch (const common::Error &e) {
        if (e.fault() == common::Fault::Call) throw ScpiError{e.call()->status, e.what()};
        int code = e.fault() == common::Fault::Syntax ? -224 : e.fault() == common::Fault::Refused ? -222 : -200;
        throw ScpiError{code, e.what()};
    }
}

// A quoted SCPI string ("..." or '...', the quote doubled inside) as its text.
std::string string_param(std::string_view param) {
    if (param.size() < 2 || (param.front() != '"' && param.front() != '\'') || param.back() != param.front())
        throw ScpiError{-104, "expected a quoted name such as \"heater bias\""};
    char q = param.front();
    std::string out;
    for (size_t i = 1; i + 1 < param.size(); ++i) {
        if (param[i] == q) {
            // Inside, the quote stands doubled for itself.
            if (i + 2 >= param.size() || param[i + 1] != q)
                throw ScpiError{-104, "expected one quoted name such as \"heater bias\""};
            ++i;
        }
        out += param[i];
    }
    return out;
}

std::vector<unsigned> channels(Context &c, Kind kind, std::optional<std::string_view> param) {
    std::optional<std::vector<unsigned>> listed;
    if (param) {
        if (!looks_like_channel_list(*param)) throw ScpiError{-104, "expected a channel list such as (@1) or (@1:4)"};
        listed = parse_channel_list(*param);
    }
    return name_errors([&] {
        return c.instrument.read("read_capabilities",
                                 [&] { return common::channels_of(c.session.slot(), kind, listed); });
    });
}

template <Kind K> void label(Context &c) {
    std::string name = string_param(c.command.params[0]);
    std::vector<unsigned> list = channels(c, K, c.command.params[1]);
    if (list.size() != 1) throw ScpiError{-222, "a name is of one channel: give one, as in (@3)"};
    name_errors([&] { c.instrument.name_channel(c.client, c.session.slot(), K, list[0], name); });
}

// The names of the listed channels (every channel without a list), "" for a channel without one.
template <Kind K> void label_q(Context &c) {
    std::optional<std::string_view> param;
    if (!c.command.params.empty()) param = c.command.params[0];
    const common::ChannelNames &names = c.instrument.names();
    std::string out;
    for (unsigned ch : channels(c, K, param)) {
        const std::string *name = names.name_of(K, ch);
        out += (out.empty() ? "" : ",") + quote(name ? *name : "");
    }
    c.reply = out;
}

std::string label_missing(const Command &cmd) {
    if (cmd.params.empty()) return "a quoted name and a channel list such as (@1) are needed";
    return looks_like_channel_list(cmd.params[0]) ? "a quoted name is needed before the channel list"
                                                  : "a channel list such as (@1) is needed";
}

const CommandRow kLabels[] = {
    // pattern, set, query, set parameters, query parameters
    {"[SOURce:]ANALog:LABel", label<Kind::Analog>, label_q<Kind::Analog>, {2, 2, label_missing}, {0, 1}},
    {"[SOURce:]POWer:LABel", label<Kind::Power>, label_q<Kind::Power>, {2, 2, label_missing}, {0, 1}},
    {"ROUTe:LABel", label<Kind::Digital>, label_q<Kind::Digital>, {2, 2, label_missing}, {0, 1}},
};

}  // namespace

std::span<const CommandRow> label_commands() { return kLabels; }

}  // namespace tavlo::scpi
