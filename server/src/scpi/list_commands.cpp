// Lists and triggers: LIST per quantity and channel, LIST:DWELl/COUNt/STEP/TERMinate, TRIGger, INITiate, ABORt,
// *TRG, and the OPERation status register that shows a list running or waiting for a trigger. The sequencer of
// the instrument runs the list; these commands only translate.
#include "session.h"

#include "tavlo_common/error.h"
#include "tavlo_common/text.h"

#include <cmath>
#include <cstdio>

namespace tavlo::scpi {
namespace {

using common::Kind;
using common::equals_nocase;
using server::Sequencer;

// More points than a list of a few hundred steps needs, few enough that one line stays small.
constexpr size_t kMaxPoints = 1000;
// SCPI's infinity, as a query answers it.
constexpr const char *kInfinity = "9.9E+37";

// Every command here reaches the sequencer through the instrument, not through the session; only
// the OPERation event and enable registers below are kept per session.
Sequencer &sequencer(Context &c) { return c.instrument.sequencer(); }

// %g keeps at most six significant digits and drops trailing zeros: 0.5 gives "0.5", 86400 gives
// "86400" and 0.00001 gives "1e-05".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// Case-insensitive match against the short and the long form only; a form between them, such as
// "INFIN", matches neither.
bool is_word(std::string_view text, const char *short_form, const char *long_form) {
    return equals_nocase(text, short_form) || equals_nocase(text, long_form);
}

// The shared layer's refusals (a step beyond a limit, lists of different lengths) and failed calls as SCPI errors.
template <class F> void scpi_errors(F &&fn) {
    try {
        fn();
    } catch (const common::Error &e) {
        // A failed call keeps its adapter status as the error code; a refusal becomes -222 and any
        // other fault -224, each with the shared layer's text.
        if (e.fault() == common::Fault::Call) throw ScpiError{e.call()->status, e.what()};
        throw ScpiError{e.fault() == common::Fault::Refused ? -222 : -224, e.what()};
    }
}

// ---- lists per quantity and channel: <v>{,<v>},(@list)

std::vector<unsigned> channels_param(Context &c) {
    // The channel list is always the last parameter, however many come before it; a last parameter
    // that is not (@...) is a missing-parameter error, -109.
    std::string_view last = c.command.params.back();
    if (!looks_like_channel_list(last)) throw ScpiError{-109, "the channel list (@...) must come last"};
    return parse_channel_list(last);
}

// Every parameter but the last is one point: states as ON, OFF or a number, values in V or A (mV
// and mA scaled) with MIN and MAX refused. All points are parsed before anything is stored, so a
// bad point stores nothing.
template <Kind kind, size_t position> void load_list(Context &c) {
    const common::Quantity &q = common::quantities(kind)[position];
    std::vector<unsigned> channels = channels_param(c);
    std::vector<double> values;
    for (size_t i = 0; i + 1 < c.command.params.size(); ++i) {
        std::string_view text = c.command.params[i];
        if (q.unit == common::Unit::State)
            values.push_back(parse_bool(text) ? 1.0 : 0.0);
        else
            values.push_back(parse_number(text, q.unit == common::Unit::Volt ? Unit::Volt : Unit::Ampere, false).value);
    }
    if (values.empty()) throw ScpiError{-109, "a list needs at least one value before the channel list"};
    // Each listed channel gets the same points: "1,2,3,(@1:2)" loads a three-point list on channel
    // 1 and one on channel 2.
    for (unsigned ch : channels) sequencer(c).set_list({kind, ch, &q, values});
}

// The lists of several channels are joined in channel-list order into one comma-separated reply. A
// channel without a list fails the whole query with -221.
template <Kind kind, size_t position> void list_q(Context &c) {
    const common::Quantity &q = common::quantities(kind)[position];
    std::vector<unsigned> channels = channels_param(c);
    std::string out;
    for (unsigned ch : channels) {
        const common::SettingList *list = sequencer(c).list(kind, ch, q);
        if (!list) throw ScpiError{-221, "no " + common::setting_name(kind, ch, q) + " list is loaded"};
        for (double v : list->values) {
            if (!out.empty()) out += ",";
            // Formatted as readings are: states as 1 or 0, values rounded to the board's step with
            // three decimals for amperes and two otherwise.
            out += q.unit == common::Unit::State ? (v != 0 ? "1" : "0")
                                                 : common::fixed(common::round_to_step(v, q.unit),
                                                                 q.unit == common::Unit::Ampere ? 3 : 2);
        }
    }
    c.reply = out;
}

// ---- the list's timing and end

void dwell(Context &c) {
    // All dwells are checked before the old ones are replaced, so one value out of range, such as
    // 90000, leaves the previous dwells in place; the negated test also rejects a NaN.
    std::vector<double> dwells;
    for (std::string_view text : c.command.params) {
        double s = parse_number(text, Unit::None, false).value;
        if (!(s >= 0 && s <= 86400)) throw ScpiError{-222, std::string(text) + " s is outside 0..86400 s"};
        dwells.push_back(s);
    }
    // The new vector replaces the old one whole; it is not merged point by point.
    sequencer(c).change_settings().dwells = std::move(dwells);
}
void dwell_q(Context &c) {
    std::string out;
    for (double s : sequencer(c).settings().dwells) out += (out.empty() ? "" : ",") + seconds_text(s);
    c.reply = out;
}

void count(Context &c) {
    std::string_view text = c.command.params[0];
    // INF or INFINITY empties the count, and an empty count is what count_q reports as SCPI's
    // infinity, 9.9E+37.
    if (is_word(text, "INF", "INFINITY")) {
        sequencer(c).change_settings().count.reset();
        return;
    }
    // Any other text is read as an integer with the bounds 1 and 1000000000 given to
    // integer_param.
    sequencer(c).change_settings().count = uint64_t(integer_param(c, 0, 1, 1000000000));
}
void count_q(Context &c) {
    auto n = sequencer(c).settings().count;
    c.reply = n ? std::to_string(*n) : kInfinity;
}

void step(Context &c) {
    std::string_view text = c.command.params[0];
    // Only the words AUTO and ONCE are taken, in any case; anything else is -224 and leaves
    // step_once as it was.
    if (is_word(text, "AUTO", "AUTO"))
        sequencer(c).change_settings().step_once = false;
    else if (is_word(text, "ONCE", "ONCE"))
        sequencer(c).change_settings().step_once = true;
    else
        throw ScpiError{-224, "'" + std::string(text) + "': expected AUTO or ONCE"};
}
void step_q(Context &c) { c.reply = sequencer(c).settings().step_once ? "ONCE" : "AUTO"; }

// parse_bool also takes numbers, rounded, so "0.4" turns hold_last off and "2" turns it on.
void last(Context &c) { sequencer(c).change_settings().hold_last = parse_bool(c.command.params[0]); }
void last_q(Context &c) { c.reply = sequencer(c).settings().hold_last ? "1" : "0"; }

void points_q(Context &c) { c.reply = std::to_string(sequencer(c).points()); }
// Empties every loaded list but keeps the dwells, count, step, trigger source and timer, which sit
// beside the lists in the same settings.
void clear(Context &c) { sequencer(c).change_settings().lists.clear(); }

// ---- the trigger system

void source(Context &c) {
    std::string_view text = c.command.params[0];
    Sequencer::Source s;
    if (is_word(text, "BUS", "BUS"))
        s = Sequencer::Source::Bus;
    else if (is_word(text, "IMM", "IMMEDIATE"))
        s = Sequencer::Source::Immediate;
    else if (is_word(text, "TIM", "TIMER"))
        s = Sequencer::Source::Timer;
    else
        throw ScpiError{-224, "'" + std::string(text) + "': expected BUS, IMMediate or TIMer"};
    // Stored only once the word is known, so a refused word leaves the previous source.
    sequencer(c).change_settings().source = s;
}
// Always answers with the short form: a source set with IMMEDIATE reads back as IMM.
void source_q(Context &c) {
    switch (sequencer(c).settings().source) {
    case Sequencer::Source::Bus: c.reply = "BUS"; return;
    case Sequencer::Source::Immediate: c.reply = "IMM"; return;
    case Sequencer::Source::Timer: c.reply = "TIM"; return;
    }
}

void timer(Context &c) {
    double s = parse_number(c.command.params[0], Unit::None, false).value;
    // The timer has a floor of 1 ms where a dwell may be 0; the negated test also rejects a NaN.
    if (!(s >= 0.001 && s <= 86400)) throw ScpiError{-222, std::string(c.command.params[0]) + " s is outside 0.001..86400 s"};
    sequencer(c).change_settings().timer_s = s;
}
void timer_q(Context &c) { c.reply = seconds_text(sequencer(c).settings().timer_s); }

void initiate(Context &c) {
    // A second INITiate while a list runs is refused with -213 and does not restart it; the
    // sequencer's own refusals, such as lists of different lengths, come through scpi_errors.
    if (sequencer(c).running()) throw ScpiError{-213, "a list is running"};
    scpi_errors([&] { sequencer(c).initiate(c.client, c.session.slot()); });
}
// The setting is stored first, and a list is started only when continuous is on and none runs; OFF
// only clears the flag and leaves a running list alone.
void continuous(Context &c) {
    bool on = parse_bool(c.command.params[0]);
    sequencer(c).change_settings().continuous = on;
    if (on && !sequencer(c).running()) scpi_errors([&] { sequencer(c).initiate(c.client, c.session.slot()); });
}
void continuous_q(Context &c) { c.reply = sequencer(c).settings().continuous ? "1" : "0"; }

// Putting back what the list touched is a change like any other: the instrument's rules apply.
void abort(Context &c) {
    // The instrument's check runs before the abort, so a client refused a switch-off leaves the
    // list running.
    c.instrument.check_change(c.client, server::Instrument::Change::SwitchOff);
    scpi_errors([&] { sequencer(c).abort(); });
}

// Goes through the session so that a trigger the running list cannot take lands in this session's
// error queue.
void trg(Context &c) { c.session.trigger(); }

// ---- STATus:OPERation

void oper_event_q(Context &c) {
    // Reading the event register clears it; the condition register below is read live from the
    // sequencer and never cleared.
    c.reply = std::to_string(c.session.oper_event);
    c.session.oper_event = 0;
}
void oper_condition_q(Context &c) { c.reply = std::to_string(sequencer(c).condition()); }
// The enable mask is kept per session and limited to 15 bits, 0 to 32767.
void oper_enable(Context &c) { c.session.oper_enable = uint16_t(integer_param(c, 0, 0, 32767)); }
void oper_enable_q(Context &c) { c.reply = std::to_string(c.session.oper_enable); }

using common::position::kAnalogOn;
using common::position::kAnalogVolt;
using common::position::kDigitalOn;
using common::position::kPowerCurr;
using common::position::kPowerOn;
using common::position::kPowerVolt;

// At least one point and the channel list; at most kMaxPoints points plus the list.
constexpr Params kList{2, kMaxPoints + 1};

// The list queries take exactly one parameter, the channel list that list_q needs; the other
// queries take none.
const CommandRow kList_[] = {
    // pattern, set, query, set parameters, query parameters
    {"[SOURce:]ANALog:LIST:VOLTage", load_list<Kind::Analog, kAnalogVolt>, list_q<Kind::Analog, kAnalogVolt>, kList, 1},
    {"[SOURce:]ANALog:LIST:STATe", load_list<Kind::Analog, kAnalogOn>, list_q<Kind::Analog, kAnalogOn>, kList, 1},
    {"[SOURce:]POWer:LIST:VOLTage", load_list<Kind::Power, kPowerVolt>, list_q<Kind::Power, kPowerVolt>, kList, 1},
    {"[SOURce:]POWer:LIST:CURRent", load_list<Kind::Power, kPowerCurr>, list_q<Kind::Power, kPowerCurr>, kList, 1},
    {"[SOURce:]POWer:LIST:STATe", load_list<Kind::Power, kPowerOn>, list_q<Kind::Power, kPowerOn>, kList, 1},
    {"ROUTe:LIST:STATe", load_list<Kind::Digital, kDigitalOn>, list_q<Kind::Digital, kDigitalOn>, kList, 1},
    {"[SOURce:]LIST:DWELl", dwell, dwell_q, {1, kMaxPoints}, 0},
    {"[SOURce:]LIST:COUNt", count, count_q, 1, 0},
    {"[SOURce:]LIST:STEP", step, step_q, 1, 0},
    {"[SOURce:]LIST:TERMinate:LAST", last, last_q, 1, 0},
    {"[SOURce:]LIST:POINts", nullptr, points_q, 0, 0},
    {"[SOURce:]LIST:CLEar", clear, nullptr, 0, 0},
    {"TRIGger[:SEQuence]:SOURce", source, source_q, 1, 0},
    {"TRIGger[:SEQuence]:TIMer", timer, timer_q, 1, 0},
    {"INITiate[:IMMediate]", initiate, nullptr, 0, 0},
    {"INITiate:CONTinuous", continuous, continuous_q, 1, 0},
    {"ABORt", abort, nullptr, 0, 0},
    {"*TRG", trg, nullptr, 0, 0},
    {"STATus:OPERation[:EVENt]", nullptr, oper_event_q, 0, 0},
    {"STATus:OPERation:CONDition", nullptr, oper_condition_q, 0, 0},
    {"STATus:OPERation:ENABle", oper_enable, oper_enable_q, 1, 0},
};

}  // namespace

std::span<const CommandRow> list_commands() { return kList_; }

// sequencer().trigger() is false both when no list runs and when a running list takes no bus
// trigger; running() tells the two apart, so only the second pushes -211.
void Session::trigger() {
    // Without a list there is nothing to trigger: accepted, as it always was. A running list that takes no
    // trigger from the bus says so.
    if (!instrument_.sequencer().trigger() && instrument_.sequencer().running())
        push_error(-211, "the list waits for no trigger from the bus");
}

// resume runs once the sequencer is idle. The listener is registered before ready() is called
// directly, so an idle sequencer resumes at once and a running one resumes on the first change
// that finds it stopped, with no stop able to fall between the check and the subscription.
void Session::when_ready(std::function<void()> resume) {
    auto ready = [this, resume = std::move(resume)] {
        if (instrument_.sequencer().running()) return;
        waiting_ = false;
        // Dropping the listener keeps later sequencer changes from calling resume again.
        ready_listener_.reset();
        resume();
    };
    ready_listener_ = instrument_.sequencer().on_change(ready);
    ready();  // already complete
}

// *OPC's bit is set at once when no list runs; otherwise a listener sets it on the first change
// that finds the sequencer stopped and then drops itself, so it fires only once.
void Session::opc_when_complete() {
    if (!instrument_.sequencer().running()) return set_esr_bits(kOpc);
    opc_listener_ = instrument_.sequencer().on_change([this] {
        if (instrument_.sequencer().running()) return;
        set_esr_bits(kOpc);
        opc_listener_.reset();
    });
}

}  // namespace tavlo::scpi
