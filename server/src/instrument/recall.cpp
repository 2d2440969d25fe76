/*
 * Takes a slot's channel values and finite slew rates into a Setup, and recalls one onto the
 * board. take_setup reads every channel of every kind in one board read, then adds the rates Ramps
 * holds. recall_setup checks the client may make the change and checks the whole setup against the
 * board before anything moves. It then sets the rates before the setpoints, so that they ramp at
 * the setup's rates. Last it applies all but switching on in kSafeStateOrder, and switching on in
 * the reverse order, all through Ramps::apply.
 */
#include "instrument/recall.h"

#include "instrument/instrument.h"

#include "tavlo_common/slew.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace tavlo::server {

using common::Kind;

Setup take_setup(Instrument &instrument, uint8_t slot) {
    Setup setup;
    instrument.read("take_setup", [&] {
        common::Capabilities caps = common::read_capabilities(slot);
        for (Kind kind : common::kKinds)
            for (const common::ChannelReading &r : common::read_channels(slot, kind, common::all_channels(kind, caps)))
                setup.channels.push_back({kind, r.channel, r.values});
    });
    // Only setpoints that slew with a finite rate are kept, so a recall gives every other setpoint
    // no limit.
    for (const Setup::Channel &c : setup.channels)
        for (const common::Quantity &q : common::quantities(c.kind)) {
            double rate = instrument.ramps().rate(slot, q, c.channel);
            if (common::slews(q) && !std::isinf(rate))
                setup.slews.push_back({c.kind, common::quantity_index(q), c.channel, rate});
        }
    return setup;
}

void recall_setup(Instrument &instrument, const Client &client, uint8_t slot, const Setup &setup) {
    // Per kind, the plan of every channel: all but switching on first, switching on last.
    std::map<Kind, std::vector<common::ChannelSettings>> first, last;
    bool switch_on = false;
    for (const Setup::Channel &c : setup.channels) {
        auto qs = common::quantities(c.kind);
        common::ChannelSettings early{c.channel, {}}, late{c.channel, {}};
        // Bounded by both sizes, so values beyond the kind's quantities are ignored and missing
        // ones are left as they are.
        for (size_t i = 0; i < qs.size() && i < c.values.size(); ++i) {
            // Only a State set to nonzero goes last; switching off stays early, and any switching
            // on asks for the SwitchOn change.
            bool on = qs[i].unit == common::Unit::State && c.values[i] != 0;
            (on ? late : early).settings.push_back({&qs[i], c.values[i]});
            switch_on = switch_on || on;
        }
        if (!early.settings.empty()) first[c.kind].push_back(std::move(early));
        if (!late.settings.empty()) last[c.kind].push_back(std::move(late));
    }
    instrument.check_change(client, switch_on ? Instrument::Change::SwitchOn : Instrument::Change::Settings);
    // The whole setup checked against the board as it is before anything moves.
    common::Capabilities caps = instrument.read("recall_check", [&] {
        common::Capabilities board = common::read_capabilities(slot);
        for (Kind kind : common::kKinds) {
            std::vector<common::ChannelSettings> whole;
            for (const Setup::Channel &c : setup.channels) {
                if (c.kind != kind) continue;
                common::ChannelSettings all{c.channel, {}};
                auto qs = common::quantities(kind);
                for (size_t i = 0; i < qs.size() && i < c.values.size(); ++i) all.settings.push_back({&qs[i], c.values[i]});
                whole.push_back(std::move(all));
            }
            if (whole.empty()) continue;
            std::vector<unsigned> channels;
            for (const common::ChannelSettings &c : whole) channels.push_back(c.channel);
            common::check_channels(kind, channels, board);
            std::vector<common::ChannelReading> now = common::read_channels(slot, kind, channels);
            // A refusal throws here, before any rate or setting has changed.
            for (size_t i = 0; i < whole.size(); ++i) common::check_settings(whole[i].settings, now[i], board);
        }
        return board;
    });
    // The rates first, so that the setpoints ramp at the setup's own; a setpoint without one has none.
    std::map<std::tuple<Kind, size_t, unsigned>, double> rates;
    for (const Setup::Slew &s : setup.slews) rates[{s.kind, s.quantity, s.channel}] = s.rate;
    for (const Setup::Channel &c : setup.channels)
        for (const common::Quantity &q : common::quantities(c.kind)) {
            if (!common::slews(q)) continue;
            auto it = rates.find({c.kind, common::quantity_index(q), c.channel});
            // A slewing setpoint with no rate in the setup is set to infinity, which clears the
            // rate the channel had.
            double rate = it == rates.end() ? std::numeric_limits<double>::infinity() : it->second;
            instrument.ramps().set_rate(client, slot, q, {c.channel}, rate);
        }
    for (Kind kind : common::kSafeStateOrder)
        if (first.count(kind)) instrument.ramps().apply(client, slot, kind, first[kind], caps, "recall");
    // Switching on runs through the kinds in reverse, after every other setting has been written.
    for (auto kind = std::rbegin(common::kSafeStateOrder); kind != std::rend(common::kSafeStateOrder); ++kind)
        if (last.count(*kind)) instrument.ramps().apply(client, slot, *kind, last[*kind], caps, "recall");
}

}  // namespace tavlo::server
