// The running sequence's progress as the web page shows it: step n of m in pass i of the count.
#include "sequence_json.h"

namespace tavlo::web {

using nlohmann::ordered_json;

ordered_json sequence_json(const server::Sequencer &sequencer) {
    ordered_json j;
    bool running = sequencer.running();
    j["running"] = running;
    j["waiting_trigger"] = (sequencer.condition() & server::Sequencer::kWaitingTrigger) != 0;
    server::Sequencer::Progress p = sequencer.progress();
    // The step on the outputs is the last one written.
    bool written = running && p.step > 0 && p.points > 0;
    j["step"] = written ? (p.step - 1) % p.points + 1 : 0;
    j["points"] = p.points;
    j["pass"] = written ? (p.step - 1) / p.points + 1 : running ? 1 : 0;
    j["count"] = p.count ? ordered_json(p.count) : ordered_json(nullptr);
    j["steps_run"] = running ? p.step : sequencer.last_outcome().steps_run;
    j["total_steps"] = p.total ? ordered_json(p.total) : ordered_json(nullptr);
    j["time_left_s"] = p.left_s >= 0 ? ordered_json(p.left_s) : ordered_json(nullptr);
    if (running) {
        j["last"] = nullptr;
    } else {
        const server::Sequencer::Outcome &o = sequencer.last_outcome();
        j["last"] = {{"steps_run", o.steps_run}, {"aborted", o.aborted}, {"restored", o.restored}};
    }
    return j;
}

}  // namespace tavlo::web
