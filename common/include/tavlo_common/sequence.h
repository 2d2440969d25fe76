// Sequences: timed lists of settings. The model, its check against the board before anything moves, the plan of
// step start times, what one step writes, and the settings to restore at the end. The server runs these on its own
// loop (through its instrument core); tavlo and Python run them here with run_sequence (sequence_run.h).
#pragma once

#include "tavlo_common/board.h"
#include "tavlo_common/parse.h"
#include "tavlo_common/quantities.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::common {

// One setting of one channel in a step: "analog1.volt" = 2.5.
struct StepSetting {
    Kind kind;
    unsigned channel;  // 1-based
    Setting setting;
};

struct SequenceStep {
    double dwell_s = 0;  // from this step's start to the next one's
    std::vector<StepSetting> settings;
};

enum class SequenceEnd : uint8_t {
    Last,     // the last step's settings stay
    Restore,  // the settings the sequence touched go back to what they were before it
};
enum class StepMode : uint8_t {
    Auto,     // each step starts when the one before has dwelt
    Trigger,  // each step starts at a trigger (and not before the one before has dwelt)
};

struct Sequence {
    std::vector<SequenceStep> steps;
    std::optional<uint64_t> count = 1;  // passes through the steps; nullopt: until aborted
    SequenceEnd end = SequenceEnd::Last;
    StepMode mode = StepMode::Auto;
};

// What one write takes on the board's bus (one exchange at its clock rate). A step's dwell must leave room for
// its writes: a shorter one could not start the next step on time.
inline constexpr std::chrono::microseconds kBusWriteTime{500};
// The shortest dwell a step may have: its writes' bus time.
std::chrono::nanoseconds minimum_dwell(const SequenceStep &step);

// "analog1.volt": the name of a step setting, as the sequence file's columns and Python's rows spell it.
std::string setting_name(Kind kind, unsigned channel, const Quantity &q);
// The reverse; Error(Syntax) naming the text for anything else.
struct SettingName {
    Kind kind;
    unsigned channel;
    const Quantity *quantity;
};
SettingName parse_setting_name(std::string_view text);

// One list of values of one quantity on one channel (SCPI's LIST:VOLTage ...,(@1)).
struct SettingList {
    Kind kind;
    unsigned channel;
    const Quantity *quantity;
    std::vector<double> values;
};
// Steps from lists of equal length, one dwell each (a single dwell stretches to every step). Error(Refused) for
// lists of different lengths or no list at all.
std::vector<SequenceStep> steps_from_lists(const std::vector<SettingList> &lists, const std::vector<double> &dwells);

// What a check rests on: the board's capabilities and every channel the sequence touches, as it holds it now
// (channels beyond the board's count are left out: the check names them).
struct SequenceBasis {
    Capabilities caps;
    std::vector<ChannelReading> channels;

    const ChannelReading *channel(Kind kind, unsigned channel) const;
};
SequenceBasis read_basis(uint8_t slot, const Sequence &sequence);

// Checks the whole sequence before anything moves: a count of at least one, steps, every setting of every step
// within the board's capabilities and its channel's limits as they will be at that step (the later passes from
// the first pass's end), a dwell no shorter than the step's writes. Error(Refused) whose text begins "step N: "
// (counted from 1) and names the channel and the limit; Error(Syntax) for a setting given twice in one step.
void check_sequence(const Sequence &sequence, const SequenceBasis &basis);

// The settings the sequence touches as the basis holds them: one step that puts them back.
SequenceStep snapshot(const Sequence &sequence, const SequenceBasis &basis);

// Writes one step: kind by kind in the safe state's order, each channel in the safe order (apply_each checks
// each again against what the board holds). The slot is selected by it.
void write_step(uint8_t slot, const SequenceStep &step, const Capabilities &caps);
// The step's settings grouped per kind in the order write_step sends them (for callers that write each kind
// through their own gate, the server's instrument core).
struct KindPlan {
    Kind kind;
    std::vector<ChannelSettings> plan;
};
std::vector<KindPlan> step_plans(const SequenceStep &step);

// Step start times: the k-th step started (0-based, counted across passes) is planned at the start plus the sum
// of the dwells before it, so lateness of one step never shifts the next.
class SequencePlan {
public:
    explicit SequencePlan(const Sequence &sequence);
    size_t steps() const { return offsets_.size(); }
    // Total steps of all passes; nullopt when the count is infinite.
    std::optional<uint64_t> total_steps() const { return total_; }
    std::chrono::nanoseconds offset(uint64_t k) const;  // from the start
    // The end of the k-th step's dwell.
    std::chrono::nanoseconds end_of(uint64_t k) const { return offset(k + 1); }
    size_t step_of(uint64_t k) const { return size_t(k % offsets_.size()); }
    uint64_t pass_of(uint64_t k) const { return k / offsets_.size(); }
    // Whole sequence's length; nullopt when infinite.
    std::optional<std::chrono::nanoseconds> length() const;

private:
    std::vector<std::chrono::nanoseconds> offsets_;
    std::chrono::nanoseconds pass_{0};
    std::optional<uint64_t> total_;
};

}  // namespace tavlo::common
