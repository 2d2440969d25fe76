// OUTPut:PROTection (the server's watchdog, over-temperature level and trips) and the QUEStionable status
// register that reports the trips.
#include "session.h"

#include "tavlo_common/error.h"
#include "tavlo_common/text.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace tavlo::scpi {
namespace {

using server::Protection;

using common::equals_nocase;
using common::fixed;

const Protection &protection(Context &c) { return c.instrument.protection(); }

// A number within lo..hi, MIN and MAX for those ends, DEF for def (when given).
double bounded(Context &c, double lo, double hi, std::optional<double> def) {
    std::string_view text = c.command.params[0];
    if (def && (equals_nocase(text, "DEF") || equals_nocase(text, "DEFAULT"))) return *def;
    Number n = parse_number(text, Unit::None, true);
    if (n.special == Number::Special::Min) return lo;
    if (n.special == Number::Special::Max) return hi;
    double v = n.value;
    if (!(v >= lo && v <= hi))
        throw ScpiError{-222, std::string(text) + " is outside " + fixed(lo, 0) + ".." + fixed(hi, 0)};
    return v;
}

void wdog(Context &c) { c.instrument.set_watchdog(c.client, parse_bool(c.command.params[0])); }
void wdog_q(Context &c) { c.reply = protection(c).watchdog_on() ? "1" : "0"; }

void delay(Context &c) {
    c.instrument.set_watchdog_delay(c.client,
                                    bounded(c, Protection::kMinDelay, Protection::kMaxDelay, Protection::kDefaultDelay));
}
void delay_q(Context &c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", protection(c).watchdog_delay());
    c.reply = buf;
}

void temperature(Context &c) {
    std::optional<double> level;
    if (!equals_nocase(c.command.params[0], "OFF"))
        level = bounded(c, Protection::kMinTemperature, Protection::kMaxTemperature, std::nullopt);
    try {
        c.instrument.set_temperature_limit(c.client, level);
    } catch (const common::Error &e) {
        // No reading to watch (or none to be had now): the setting cannot be carried out.
        throw ScpiError{e.fault() == common::Fault::Call ? e.call()->status : -221, e.what()};
    }
}
void temperature_q(Context &c) {
    std::optional<double> level = protection(c).temperature_limit();
    c.reply = level ? fixed(*level, 2) : "OFF";
}

void tripped_q(Context &c) { c.reply = protection(c).tripped() ? "1" : "0"; }
void cause_q(Context &c) { c.reply = server::cause_name(protection(c).cause()); }
void clear(Context &c) { c.instrument.clear_trip(c.client); }

void ques_event_q(Context &c) {
    c.reply = std::to_string(c.session.ques_event);
    c.session.ques_event = 0;
}
void ques_condition_q(Context &c) { c.reply = std::to_string(questionable_condition(protection(c))); }
void ques_enable(Context &c) { c.session.ques_enable = uint16_t(integer_param(c, 0, 0, 32767)); }
void ques_enable_q(Context &c) { c.reply = std::to_string(c.session.ques_enable); }
void preset(Context &c) {
    c.session.ques_enable = Session::kQuesEnableDefault;
    c.session.oper_enable = 0;
}

// The settings are the instrument's to allow (read-only, the lock, the administrator's settings).
const CommandRow kProtection[] = {
    // pattern, set, query, set parameters, query parameters
    {"OUTPut:PROTection:WDOG[:STATe]", wdog, wdog_q, 1, 0},
    {"OUTPut:PROTection:WDOG:DELay", delay, delay_q, 1, 0},
    {"OUTPut:PROTection:TEMPerature", temperature, temperature_q, 1, 0},
    {"OUTPut:PROTection:TRIPped", nullptr, tripped_q, 0, 0},
    {"OUTPut:PROTection:CAUSe", nullptr, cause_q, 0, 0},
    {"OUTPut:PROTection:CLEar", clear, nullptr, 0, 0},
    {"STATus:QUEStionable[:EVENt]", nullptr, ques_event_q, 0, 0},
    {"STATus:QUEStionable:CONDition", nullptr, ques_condition_q, 0, 0},
    {"STATus:QUEStionable:ENABle", ques_enable, ques_enable_q, 1, 0},
    {"STATus:PRESet", preset, nullptr, 0, 0},
};

}  // namespace

std::span<const CommandRow> protection_commands() { return kProtection; }

}  // namespace tavlo::scpi
