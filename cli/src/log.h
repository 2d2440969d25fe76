// tavlo log: the board's outputs and readings on a fixed schedule, as CSV or JSON lines.
#pragma once

#include "args.h"

#include "tavlo_common/record.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::cli {

// What a run records, checked before the board is opened: refused with Error(Syntax) naming the option.
struct LogPlan {
    std::chrono::microseconds interval{};
    std::optional<std::chrono::microseconds> duration;  // none: until stopped
    std::vector<common::RecordPart> parts;
    bool jsonl = false;
    std::optional<std::string> output;  // none: standard output
};
LogPlan plan_log(const Args &args);

// Records the board in slot as planned: 0, or 1 when an interval could not be kept (a board failure throws).
int run_log(const LogPlan &plan, uint8_t slot);

}  // namespace tavlo::cli
