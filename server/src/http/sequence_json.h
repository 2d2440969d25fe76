// The server's running sequence as the web page's JSON: /api/sequence and the abort's answer.
#pragma once

#include "sequence/sequencer.h"

#include <nlohmann/json.hpp>

namespace tavlo::web {

// {"running", "waiting_trigger", "step" (the step being held in its pass, from 1; 0 before the first),
// "points", "pass" (from 1), "count" (null: until aborted), "steps_run", "total_steps" (null: until aborted),
// "time_left_s" (null: unknown, as while stepping on triggers), "last" (the last run's end, null while one runs)}.
nlohmann::ordered_json sequence_json(const server::Sequencer &sequencer);

}  // namespace tavlo::web
