// Writes the board's state and the server's counters as Prometheus metrics.
#include "metrics.h"

#include "tavlo_common/quantities.h"
#include "tavlo_common/text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::web {

namespace {

using Labels = std::vector<std::pair<std::string_view, std::string>>;

using common::number;  // the exposition's own spelling: NaN, +Inf, -Inf

// Label values escape backslash, double quote and line end; so does HELP text, but for the quote. A board's
// text may hold anything: control characters and bytes that are not UTF-8 are shown as text first.
std::string escaped(std::string_view raw, bool quote) {
    // Escaping runs on the output of printable, so any backslash it produces is doubled as well.
    std::string text = common::printable(raw);
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quote)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

// family() sets the name that the following sample() calls use, so each family must be started
// before its samples; a sample before any family would have an empty name.
class Exposition {
public:
    // Starts a family: HELP and TYPE once, before its samples.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += escaped(help, false);
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // Labels keep their given order, e.g. name{kind="…",channel="1"} 2.5.
    void sample(double value, const Labels &labels = {}) {
        out_ += name_;
        if (!labels.empty()) {
            out_ += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i) out_ += ',';
                out_ += labels[i].first;
                out_ += "=\"";
                out_ += escaped(labels[i].second, true);
                out_ += '"';
            }
            out_ += '}';
        }
        out_ += ' ';
        out_ += number(value);
        out_ += '\n';
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::string name_;
};

// Output families: one per quantity, labelled by kind and channel.
struct OutputFamily {
    std::string_view quantity;  // the command-line tool's name
    std::string_view metric;
    std::string_view help;
};
// Each quantity forms one family across all kinds; a channel whose kind lacks the quantity adds no
// sample to it.
constexpr OutputFamily kOutputFamilies[] = {
    {"volt", "tavlo_output_voltage_setpoint_volts", "Voltage setpoint of an analog or power output, as read back."},
    {"min", "tavlo_output_voltage_min_volts", "Lowest voltage setpoint the output's own limit allows."},
    {"max", "tavlo_output_voltage_max_volts", "Highest voltage setpoint the output's own limit allows."},
    {"curr", "tavlo_output_current_setpoint_amperes", "Current setpoint of a power output, as read back."},
    {"currmax", "tavlo_output_current_max_amperes", "Highest current setpoint the power output's own limit allows."},
    {"on", "tavlo_output_on", "1 while the output is on (digital outputs: contact b-c closed), 0 while off."},
};

}  // namespace

// up, slot, the exchange counters and the viewer counts are always written. The board's identity,
// sample and outputs are written only while up, so a failed read leaves just those plus the
// protection families.
std::string metrics_text(uint8_t slot, const BoardState &state, const server::BoardAccess &board,
                         const server::Protection *protection, const ViewerCounts &viewers) {
    Exposition x;
    x.family("tavlo_board_up", "gauge", "1 while the board answers, 0 when its last read failed.");
    x.sample(state.up ? 1 : 0);
    x.family("tavlo_board_slot", "gauge", "SLX slot of the board this server reads.");
    x.sample(slot);

    if (state.up && state.identity) {
        const common::Identity &id = *state.identity;
        x.family("tavlo_board_info", "gauge", "Identity of the board in the labels; the value is always 1.");
        // The identity is carried in labels with the constant value 1, so it can be joined onto
        // other series.
        x.sample(1, {{"product_id", id.product_id},
                     {"product_number", std::to_string(id.product_number)},
                     {"firmware_version", id.firmware_text()},
                     {"firmware_date", id.firmware_date}});
    }
    if (state.up && state.sample) {
        const Sample &s = *state.sample;
        x.family("tavlo_board_uptime_seconds", "gauge", "Time since the board started, as the board counts it.");
        x.sample(s.uptime_s);
        // Drift appears only once the sample has a value for it.
        if (s.drift_ppm) {
            x.family("tavlo_board_clock_drift_ratio", "gauge",
                     "Drift of the board's clock against this computer's since the server began to watch it "
                     "(positive: the board runs fast); times 1e6 gives ppm.");
            x.sample(*s.drift_ppm / 1e6);  // division keeps 12.5 ppm at 1.25e-05
        }
        if (s.housekeeping.temperature_c) {
            x.family("tavlo_board_temperature_celsius", "gauge", "Temperature of the board.");
            x.sample(*s.housekeeping.temperature_c);
        }
        // One family header for both supplies, written only if at least one of them was read.
        if (s.housekeeping.supply_5v || s.housekeeping.supply_3v) {
            x.family("tavlo_board_supply_volts", "gauge", "Supply voltages measured on the board.");
            if (s.housekeeping.supply_5v) x.sample(*s.housekeeping.supply_5v, {{"supply", "5v"}});
            if (s.housekeeping.supply_3v) x.sample(*s.housekeeping.supply_3v, {{"supply", "3v"}});
        }
    }
    if (state.up && !state.channels.empty()) {
        for (const OutputFamily &f : kOutputFamilies) {
            // started puts HELP and TYPE out once, and only when at least one channel has the
            // quantity, so no family is left without samples.
            bool started = false;
            for (const common::ChannelReading &r : state.channels) {
                const common::Quantity *q = common::find_quantity(r.kind, f.quantity);
                if (!q) continue;
                if (!started) x.family(f.metric, "gauge", f.help);
                started = true;
                x.sample(r.value(f.quantity),
                         {{"kind", std::string(common::kind_name(r.kind))}, {"channel", std::to_string(r.channel)}});
            }
        }
    }

    // A null protection leaves out both protection families.
    if (const server::Protection *p = protection) {
        x.family("tavlo_protection_tripped", "gauge",
                 "1 while a protection trip is latched (every output put off), 0 otherwise; cause WDOG or TEMP.");
        x.sample(p->tripped() ? 1 : 0, {{"cause", server::cause_name(p->cause())}});
        // The seconds left are written only when the protection gives a value.
        if (auto left = p->watchdog_seconds_left()) {
            x.family("tavlo_watchdog_seconds_left", "gauge",
                     "Seconds until the communications watchdog trips without a command (only while it is on).");
            x.sample(*left);
        }
    }

    const auto &counters = board.counters();
    x.family("tavlo_board_exchanges_total", "counter",
             "Board operations of this server (SCPI clients, web page, metrics), by function.");
    // The counters are walked twice, once for exchanges and once for failures, so each family's
    // samples stay together under its own HELP and TYPE.
    for (const auto &[name, c] : counters) x.sample(double(c.exchanges), {{"function", name}});
    x.family("tavlo_board_exchange_failures_total", "counter", "Board operations that failed, by function.");
    for (const auto &[name, c] : counters) x.sample(double(c.failures), {{"function", name}});

    // Viewer counts come from the caller's snapshot and are written even while the board is down.
    x.family("tavlo_http_viewers", "gauge", "Web page viewers connected now.");
    x.sample(double(viewers.viewers));
    x.family("tavlo_http_viewers_dropped_total", "counter", "Viewers dropped because they stopped reading.");
    x.sample(double(viewers.dropped));
    x.family("tavlo_http_viewers_refused_total", "counter", "Viewers refused because too many were connected.");
    x.sample(double(viewers.refused));
    return x.take();
}

}  // namespace tavlo::web
