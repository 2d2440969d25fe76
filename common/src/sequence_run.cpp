// A sequence run in this process, paced by its control's clock.
#include "tavlo_common/sequence_run.h"

namespace tavlo::common {

bool SequenceControl::wait_until(Clock::time_point t) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, t, [&] { return aborted_; });
    return !aborted_;
}

bool SequenceControl::wait_trigger() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || triggers_ > 0; });
    if (aborted_) return false;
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

SequenceOutcome run_sequence(uint8_t slot, const Sequence &sequence, SequenceControl &control,
                             const std::function<void(const SequenceProgress &)> &progress) {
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
        auto planned = origin + (plan.offset(k) - plan.offset(origin_k));
        if (!control.wait_until(planned)) break;
        if (sequence.mode == StepMode::Trigger) {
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
            if (plan.length()) left = *plan.length() - plan.offset(k) - (started - planned);
            progress({k + 1, plan.total_steps(), started - planned, left, false});
        }
    }
    // The last step's dwell belongs to it: the end comes after it.
    if (!control.aborted() && outcome.steps_run > 0)
        control.wait_until(origin + (plan.offset(outcome.steps_run) - plan.offset(origin_k)));
    outcome.aborted = control.aborted();
    outcome.end = outcome.aborted ? control.abort_end().value_or(sequence.end) : sequence.end;
    if (outcome.end == SequenceEnd::Restore) write_step(slot, before, basis.caps);
    return outcome;
}

}  // namespace tavlo::common
