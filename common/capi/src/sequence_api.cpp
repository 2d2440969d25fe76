// The C calls of sequences: a handle around the shared layer's sequence and the control of its run.
#include "last_error.h"
#include "tavlo_board.h"
#include "tavlo_common/sequence_file.h"
#include "tavlo_common/sequence_run.h"

#include <cstring>
#include <string>

namespace tc = tavlo::common;
using tavlo::capi::bad_argument;
using tavlo::capi::fail;
using tavlo::capi::guarded;
using tavlo::capi::last_error;

namespace {

// A run holds the library's lock for its board exchanges only: while it waits for a step's time or a trigger, and
// while the caller's progress function runs, the lock is free, so other threads (and that function) may use the
// library meanwhile.
class UnlockedWaits : public tc::SequenceControl {
public:
    // Runs inside guarded, so this thread holds the lock. It is released for the wait and taken
    // again before returning.
    bool wait_until(Clock::time_point t) override {
        Released free;
        return SequenceControl::wait_until(t);
    }
    bool wait_trigger() override {
        Released free;
        return SequenceControl::wait_trigger();
    }

    // The inverse of a lock_guard: it unlocks when built and relocks when destroyed, so it may
    // only be used on a thread that holds call_lock. Under FairLock, relocking waits behind any
    // threads that asked in the meantime. Copying is deleted so each unlock is paired with exactly
    // one lock.
    struct Released {
        Released() { tavlo::capi::call_lock().unlock(); }
        ~Released() { tavlo::capi::call_lock().lock(); }
        Released(const Released &) = delete;
        Released &operator=(const Released &) = delete;
    };
};

}  // namespace

// Trigger and Abort reach control without taking the library's lock, so another thread can call
// them while a run is waiting with the lock released.
struct TAVLOBoard_Sequence {
    tc::Sequence sequence;
    // Reset after each run, so an abort that comes before a run still ends it but not the next.
    UnlockedWaits control;
};

namespace {

// Converts to fractional seconds, for example 1500000 ns gives 0.0015.
double seconds(std::chrono::nanoseconds ns) { return std::chrono::duration<double>(ns).count(); }

}  // namespace

extern "C" {

// out is nulled first, so any failure leaves it null. The unique_ptr frees the handle if parsing
// throws. The caller owns the result and frees it with SequenceFree.
TAVLOBOARD_API int32_t TAVLOBoard_SequenceParse(const char *text, TAVLOBoard_Sequence **out) {
    if (!text || !out) return bad_argument("a null pointer");
    *out = nullptr;
    return guarded([&] {
        auto seq = std::make_unique<TAVLOBoard_Sequence>();
        seq->sequence = tc::parse_sequence_file(text);
        *out = seq.release();
    });
}

// Deleting null does nothing.
TAVLOBOARD_API void TAVLOBoard_SequenceFree(TAVLOBoard_Sequence *sequence) { delete sequence; }

// Not guarded, so the last error is cleared here. A count of 0 means no count is set, and any
// nonzero trigger selects trigger mode.
TAVLOBOARD_API int32_t TAVLOBoard_SequenceConfigure(TAVLOBoard_Sequence *sequence, uint64_t count, int32_t end,
                                                    int32_t trigger) {
    if (!sequence) return bad_argument("a null pointer");
    if (end != TAVLOBOARD_END_LAST && end != TAVLOBOARD_END_RESTORE) return bad_argument("no such end setting");
    last_error() = {};
    sequence->sequence.count = count ? std::optional<uint64_t>(count) : std::nullopt;
    sequence->sequence.end = end == TAVLOBOARD_END_LAST ? tc::SequenceEnd::Last : tc::SequenceEnd::Restore;
    sequence->sequence.mode = trigger ? tc::StepMode::Trigger : tc::StepMode::Auto;
    return TAVLOBOARD_OK;
}

// needed counts the terminator: a 10-character text needs 11 bytes. With size 0 and a null text,
// the call only reports needed and returns E_ARGUMENT.
TAVLOBOARD_API int32_t TAVLOBoard_SequenceText(const TAVLOBoard_Sequence *sequence, char *text, size_t size,
                                               size_t *needed) {
    if (!sequence || (size && !text)) return bad_argument("a null pointer");
    last_error() = {};
    std::string s = tc::sequence_file_text(sequence->sequence);
    if (needed) *needed = s.size() + 1;
    if (size < s.size() + 1) return fail(TAVLOBOARD_E_ARGUMENT, "the text needs " + std::to_string(s.size() + 1) + " bytes");
    std::memcpy(text, s.c_str(), s.size() + 1);
    return TAVLOBOARD_OK;
}

TAVLOBOARD_API int32_t TAVLOBoard_SequenceCheck(uint8_t slot, const TAVLOBoard_Sequence *sequence) {
    if (!sequence) return bad_argument("a null pointer");
    // The basis is read from the board under the lock before the sequence is checked against it.
    return guarded([&] { tc::check_sequence(sequence->sequence, tc::read_basis(slot, sequence->sequence)); });
}

TAVLOBOARD_API int32_t TAVLOBoard_SequenceRun(uint8_t slot, TAVLOBoard_Sequence *sequence,
                                              TAVLOBoard_ProgressFn progress, void *user, int32_t *aborted) {
    if (!sequence) return bad_argument("a null pointer");
    // Cleared first, so a failed run reports 0.
    if (aborted) *aborted = 0;
    tc::SequenceControl &control = sequence->control;
    int32_t status = guarded([&] {
        tc::SequenceOutcome out =
            tc::run_sequence(slot, sequence->sequence, control, [&](const tc::SequenceProgress &p) {
                // A null progress function skips building the struct and releasing the lock.
                if (!progress) return;
                // An unknown total is given as 0, and an unknown time left as -1.0.
                TAVLOBoard_SequenceProgress c{p.step_number, p.total.value_or(0), seconds(p.late),
                                              p.left ? seconds(*p.left) : -1.0, p.waiting_trigger ? 1 : 0};
                // The lock is freed while the caller's function runs, so that function can call
                // the library without blocking on this thread's own lock.
                UnlockedWaits::Released free;
                progress(&c, user);
            });
        if (aborted) *aborted = out.aborted ? 1 : 0;
    });
    // Reset after guarded returns, whether the run succeeded or failed, so an abort aimed at this
    // run does not stop the next one.
    control.reset();
    return status;
}

TAVLOBOARD_API int32_t TAVLOBoard_SequenceTrigger(TAVLOBoard_Sequence *sequence) {
    if (!sequence) return bad_argument("a null pointer");
    sequence->control.trigger();
    return TAVLOBOARD_OK;
}

TAVLOBOARD_API int32_t TAVLOBoard_SequenceAbort(TAVLOBoard_Sequence *sequence, int32_t end) {
    if (!sequence) return bad_argument("a null pointer");
    if (end != TAVLOBOARD_END_OWN && end != TAVLOBOARD_END_LAST && end != TAVLOBOARD_END_RESTORE)
        return bad_argument("no such end setting");
    std::optional<tc::SequenceEnd> how;
    // END_OWN leaves how empty, so the sequence's own end setting applies.
    if (end != TAVLOBOARD_END_OWN) how = end == TAVLOBOARD_END_LAST ? tc::SequenceEnd::Last : tc::SequenceEnd::Restore;
    sequence->control.abort(how);
    return TAVLOBOARD_OK;
}

}  // extern "C"
