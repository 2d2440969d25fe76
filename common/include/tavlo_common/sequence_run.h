// Running a sequence in this process (tavlo and Python without a server): checked first, then each step written
// at its planned time, triggers and an abort from other threads. The clock is the caller's, so tests run without
// sleeping.
#pragma once

#include "tavlo_common/sequence.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tavlo::common {

// The time, the waits and the events of one run. trigger() and abort() may come from any thread.
class SequenceControl {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~SequenceControl() = default;

    virtual Clock::time_point now() const { return Clock::now(); }
    // Waits until t; false when aborted meanwhile (or before).
    virtual bool wait_until(Clock::time_point t);
    // Waits for a trigger and takes it; false when aborted.
    virtual bool wait_trigger();
    // Takes a trigger that has come, without waiting.
    bool take_trigger();

    void trigger();
    // Ends the run at its next wait; end says what then stays (nullopt: the sequence's own end setting).
    void abort(std::optional<SequenceEnd> end = std::nullopt);
    bool aborted() const;
    std::optional<SequenceEnd> abort_end() const;
    // Forgets triggers and an abort, for the next run.
    void reset();

protected:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t triggers_ = 0;
    bool aborted_ = false;
    std::optional<SequenceEnd> abort_end_;
};

struct SequenceProgress {
    uint64_t step_number;                    // counted from 1 across passes
    std::optional<uint64_t> total;           // nullopt: infinite
    std::chrono::nanoseconds late;           // how far after its planned time the step started
    std::optional<std::chrono::nanoseconds> left;  // time left to the planned end
    bool waiting_trigger = false;            // reported before a wait for a trigger
};

struct SequenceOutcome {
    uint64_t steps_run = 0;
    bool aborted = false;
    SequenceEnd end = SequenceEnd::Last;  // what was applied at the end
};

// Checks the sequence against the board, then runs it: steps at their planned times (or triggers), then the end
// setting (an abort's own end when it gave one). progress, when given, hears each step. A refused sequence throws
// before anything is written; a failed write throws (the end is not applied: the bus failed). While the bus's
// owner serves the port, the owner runs it on its own loop (its rules, its trips) and this follows it.
SequenceOutcome run_sequence(uint8_t slot, const Sequence &sequence, SequenceControl &control,
                             const std::function<void(const SequenceProgress &)> &progress = {});

}  // namespace tavlo::common
