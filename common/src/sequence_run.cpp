// A sequence run in this process, paced by its control's clock.
#include "tavlo_common/sequence_run.h"

#include "tavlo_common/owner.h"
#include "tavlo_common/sequence_file.h"

namespace tavlo::common {

// Returns at t, or as soon as abort is called; false means aborted, even if abort came before the
// call.
bool SequenceControl::wait_until(Clock::time_point t) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, t, [&] { return aborted_; });
    return !aborted_;
}

bool SequenceControl::wait_trigger() {
    std::unique_lock lock(mutex_);
    // Triggers are counted, so none are lost while a step is being written: two triggers let the
    // next two waits return at once.
    changed_.wait(lock, [&] { return aborted_ || triggers_ > 0; });
    if (aborted_) return false;
    --triggers_;
    return true;
}

// Does not block; it passes on pending triggers one at a time.
bool SequenceControl::take_trigger() {
    std::lock_guard lock(mutex_);
    if (triggers_ == 0) return false;
    --triggers_;
    return true;
}

void SequenceControl::trigger() {
    {
        std::lock_guard lock(mutex_);
        ++triggers_;
    }
    changed_.notify_all();
}

// The end is stored with the flag under the same lock, so a waiter woken by the abort reads the
// end it was given; an empty end means the sequence's own end.
void SequenceControl::abort(std::optional<SequenceEnd> end) {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        abort_end_ = end;
    }
    changed_.notify_all();
}

bool SequenceControl::aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

// Clears triggers left from an earlier run as well as the abort.
void SequenceControl::reset() {
    std::lock_guard lock(mutex_);
    triggers_ = 0;
    aborted_ = false;
    abort_end_.reset();
}

std::optional<SequenceEnd> SequenceControl::abort_end() const {
    std::lock_guard lock(mutex_);
    return abort_end_;
}

namespace {

// How often a run through the owner asks how far it is and passes on triggers and an abort.
constexpr std::chrono::milliseconds kOwnerPoll{20};

SequenceOutcome run_through_owner(uint8_t slot, const Sequence &sequence, SequenceControl &control,
                                  const std::function<void(const SequenceProgress &)> &progress) {
    using local::Op;
    // The sequence goes to the owner as the text sequence_file_text writes.
    owner::ask_ok({.op = Op::SequenceRun,
                   .slot = slot,
                   .text = sequence_file_text(sequence),
                   .mode = uint8_t(sequence.mode == StepMode::Trigger ? 1 : 0)});
    uint64_t reported = 0;
    bool abort_sent = false;
    for (;;) {
        if (control.aborted() && !abort_sent) {
            std::optional<SequenceEnd> end = control.abort_end();
            // The mode is 0 for last, 1 for restore and 2 for the sequence's own end, and it is
            // sent only once.
            owner::ask_ok({.op = Op::SequenceAbort, .mode = uint8_t(!end ? 2 : *end == SequenceEnd::Last ? 0 : 1)});
            abort_sent = true;
        }
        while (control.take_trigger()) owner::ask<bool>({.op = Op::SequenceTrigger});
        auto st = owner::ask<local::SequenceStatus>({.op = Op::SequenceStatus});
        // Progress is reported only when steps_run grows; a total of 0 from the owner means no
        // total.
        if (progress && st.steps_run > reported) {
            reported = st.steps_run;
            std::optional<uint64_t> total = st.total ? std::optional<uint64_t>(st.total) : std::nullopt;
            progress({reported, total, {}, std::nullopt, false});
        }
        if (!st.running) {
            SequenceOutcome out;
            out.steps_run = st.steps_run;
            out.aborted = st.aborted;
            out.end = st.restored ? SequenceEnd::Restore : SequenceEnd::Last;
            return out;
        }
        // wait_until returns early on an abort, so the abort is passed on without waiting out the
        // poll.
        control.wait_until(control.now() + kOwnerPoll);
    }
}

}  // namespace

SequenceOutcome run_sequence(uint8_t slot, const Sequence &sequence, SequenceControl &control,
                             const std::function<void(const SequenceProgress &)> &progress) {
    if (owner::linked()) return run_through_owner(slot, sequence, control, progress);
    // The snapshot comes from the same readings as the check and is taken before any step is
    // written, so a restore goes back to the values from before the run.
    SequenceBasis basis = read_basis(slot, sequence);
    check_sequence(sequence, basis);
    SequenceStep before = snapshot(sequence, basis);
    SequencePlan plan(sequence);
    SequenceOutcome outcome;
    auto start = control.now();
    // In trigger mode the plan restarts at each trigger: a step's dwell is the least time to the next.
    auto origin = start;
    uint64_t origin_k = 0;
    for (uint64_t k = 0; !plan.total_steps() || k < *plan.total_steps(); ++k) {
        // Times are measured from the latest origin: with dwells 0.5 and 1 in timed mode, step 2
        // is planned at start plus 1.5 s; after a trigger at step k, step k+1 comes no sooner than
        // step k's dwell after it.
        auto planned = origin + (plan.offset(k) - plan.offset(origin_k));
        if (!control.wait_until(planned)) break;
        if (sequence.mode == StepMode::Trigger) {
            // In trigger mode each step is first reported as waiting for its trigger.
            if (progress) progress({k + 1, plan.total_steps(), {}, std::nullopt, true});
            if (!control.wait_trigger()) break;
            origin = control.now();
            origin_k = k;
            planned = origin;
        }
        auto started = control.now();
        write_step(slot, sequence.steps[plan.step_of(k)], basis.caps);
        ++outcome.steps_run;
        if (progress) {
            std::optional<std::chrono::nanoseconds> left;
            // The time left is the rest of the plan from this step's planned start, less how late
            // the step actually started.
            if (plan.length()) left = *plan.length() - plan.offset(k) - (started - planned);
            progress({k + 1, plan.total_steps(), started - planned, left, false});
        }
    }
    // The last step's dwell belongs to it: the end comes after it.
    if (!control.aborted() && outcome.steps_run > 0)
        control.wait_until(origin + (plan.offset(outcome.steps_run) - plan.offset(origin_k)));
    outcome.aborted = control.aborted();
    // An abort that gives no end falls back on the sequence's own end.
    outcome.end = outcome.aborted ? control.abort_end().value_or(sequence.end) : sequence.end;
    // Restore writes the snapshot, putting each quantity the sequence set back to its value from
    // before the run, whether the run finished or was aborted.
    if (outcome.end == SequenceEnd::Restore) write_step(slot, before, basis.caps);
    return outcome;
}

}  // namespace tavlo::common
