// The web page's JSON of the board, its samples and the protection.
#include "board_json.h"

#include "tavlo_common/json.h"

#include <iterator>
#include <optional>

namespace tavlo::web {

using nlohmann::ordered_json;

namespace {

// An absent value becomes JSON null rather than a missing key, so the documents keep the same keys
// whether or not a value was read.
ordered_json number_or_null(const std::optional<double> &v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// The housekeeping fields are copied to the top level beside t, uptime and drift, so a sample is
// one flat object; they are copied last, so a housekeeping key with one of those four names would
// replace it.
ordered_json sample_json(const server::Sample &s) {
    ordered_json j;
    j["t"] = s.t;
    j["uptime_s"] = s.uptime_s;
    j["drift_ppm"] = number_or_null(s.drift_ppm);
    j["drift_uncertainty_ppm"] = number_or_null(s.drift_uncertainty_ppm);
    ordered_json housekeeping = common::housekeeping_json(s.housekeeping);
    for (auto &[key, value] : housekeeping.items()) j[key] = value;
    return j;
}

ordered_json protection_json(const server::Protection &p) {
    // message is the trip text only while a trip is latched, and null otherwise.
    return {{"watchdog",
             {{"on", p.watchdog_on()},
              {"delay_s", p.watchdog_delay()},
              {"seconds_left", number_or_null(p.watchdog_seconds_left())}}},
            {"temperature_limit_c", number_or_null(p.temperature_limit())},
            {"tripped", p.tripped()},
            {"cause", server::cause_name(p.cause())},
            {"message", p.tripped() ? ordered_json(p.trip_text()) : ordered_json(nullptr)}};
}

ordered_json board_document(uint8_t slot, const server::BoardState &state, const server::Protection &protection,
                            const common::ChannelNames *names) {
    // The channels come from the get document over every kind in kKinds. Only identity,
    // capabilities, housekeeping, uptime_s and port are taken from the info document, and its
    // other keys are dropped. identity, capabilities and sample are dereferenced unchecked, so
    // state must hold every part.
    ordered_json doc =
        common::get_document(slot, {std::begin(common::kKinds), std::end(common::kKinds)}, state.channels, names);
    ordered_json info = common::info_document(slot, *state.identity, *state.capabilities, state.sample->housekeeping,
                                              state.sample->uptime_s);
    for (const char *key : {"identity", "capabilities", "housekeeping", "uptime_s"}) doc[key] = info[key];
    doc["drift_ppm"] = number_or_null(state.sample->drift_ppm);
    doc["drift_uncertainty_ppm"] = number_or_null(state.sample->drift_uncertainty_ppm);
    doc["port"] = info["port"];
    doc["protection"] = protection_json(protection);
    return doc;
}

}  // namespace tavlo::web
