// A sequence sent through the local socket (tavlo run, Python's board.run while the server owns the bus): the
// instrument's sequencer runs it on the server's loop, with the local client's rights, and a trip ends it there.
#include "local/requests.h"

#include "instrument/instrument.h"
#include "log/log.h"

#include "tavlo_common/sequence_file.h"

namespace tavlo::local {

using common::local::Op;

// Runs one of the four sequence operations on the instrument's sequencer and returns the reply
// text; a Refused from the core becomes a failure naming the server's refusal, while other
// exceptions reach the caller.
std::string Requests::sequence(const server::Client &client, const common::local::Request &q) {
    server::Sequencer &sequencer = instrument_.sequencer();
    try {
        switch (q.op) {
        case Op::SequenceRun: {
            common::Sequence seq = common::parse_sequence_file(q.text);
            // A nonzero q.mode makes each step wait for a SequenceTrigger; zero runs the steps one
            // after another.
            seq.mode = q.mode ? common::StepMode::Trigger : common::StepMode::Auto;
            sequencer.start(client, q.slot, std::move(seq));
            server::log_line("local client " + client.address + ": sequence started");
            return common::local::reply_ok();
        }
        case Op::SequenceTrigger: return common::local::reply(sequencer.trigger());
        case Op::SequenceAbort:
            // Aborting an idle sequencer still answers ok. q.mode picks how the run ends: 0 Last,
            // 1 Restore, any other value the sequencer's settings_of_run_end().
            if (sequencer.running())
                sequencer.abort(q.mode == 0   ? common::SequenceEnd::Last
                                : q.mode == 1 ? common::SequenceEnd::Restore
                                              : (sequencer.settings_of_run_end()));
            return common::local::reply_ok();
        case Op::SequenceStatus: {
            common::local::SequenceStatus st;
            st.running = sequencer.running();
            server::Sequencer::Progress p = sequencer.progress();
            // While running, the count comes from progress; once stopped, from the last outcome,
            // so a finished run still reports how far it got.
            st.steps_run = st.running ? p.step : sequencer.last_outcome().steps_run;
            st.total = p.total;
            // Aborted and restored describe only a finished run, so both stay false while one
            // runs.
            st.aborted = !st.running && sequencer.last_outcome().aborted;
            st.restored = !st.running && sequencer.last_outcome().restored;
            return common::local::reply(st);
        }
        default: break;
        }
    } catch (const server::Refused &e) {
        return common::local::reply_error(
            common::Error(common::Fault::Failed, "tavlo-scpid, which owns the bus, refused: " + std::string(e.what())));
    }
    // Reached through the default case, by any op other than these four.
    return common::local::reply_error(common::Error(common::Fault::Failed, "no such operation"));
}

}  // namespace tavlo::local
