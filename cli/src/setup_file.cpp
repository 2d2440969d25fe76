// Setups: one step of the sequence file, saved from the board or applied to it.
#include "setup_file.h"

#include "sequence_run.h"

#include "tavlo_common/board.h"
#include "tavlo_common/error.h"
#include "tavlo_common/sequence_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tavlo::cli {

using common::Error;
using common::Fault;

// Reads the capabilities, skips kinds with no channels, and reads every channel of each remaining
// kind. Each quantity's value becomes one setting in a single step with a dwell of 1 s, so the
// saved file parses as a one-step sequence that apply_setup accepts.
std::string save_setup(const std::string &path, uint8_t slot) {
    common::Capabilities caps = common::read_capabilities(slot);
    common::Sequence seq;
    seq.steps.resize(1);
    seq.steps[0].dwell_s = 1;
    for (common::Kind kind : common::kKinds) {
        std::vector<unsigned> channels = common::all_channels(kind, caps);
        if (channels.empty()) continue;
        for (const common::ChannelReading &r : common::read_channels(slot, kind, channels))
            for (const common::Quantity &q : common::quantities(kind))
                seq.steps[0].settings.push_back({kind, r.channel, {&q, r.values.at(common::quantity_index(q))}});
    }
    std::ofstream f(path, std::ios::trunc);
    f << common::sequence_file_text(seq);
    // Closing before the check flushes the buffer, so a write failure during the flush is also
    // caught by the check on the next line.
    f.close();
    if (!f) throw Error(Fault::Failed, "cannot write " + path + ": " + std::strerror(errno));
    return "saved " + std::to_string(seq.steps[0].settings.size()) + " settings to " + path + "\n";
}

// Refuses any file that does not hold exactly one step. It then runs the step once, with its dwell
// raised to minimum_dwell when shorter, and calls check_sequence against the board's basis before
// write_step, so a failed check writes nothing.
std::string apply_setup(const std::string &path, uint8_t slot) {
    common::Sequence seq = read_sequence_file(path);
    if (seq.steps.size() != 1)
        throw Error(Fault::Syntax, path + ": a setup is one step, this file has " + std::to_string(seq.steps.size()) +
                                       " (tavlo run runs a sequence)");
    // Applied once: no step follows, so its dwell has nothing to leave room for.
    seq.count = 1;
    seq.steps[0].dwell_s = std::max(seq.steps[0].dwell_s, std::chrono::duration<double>(
                                                              common::minimum_dwell(seq.steps[0])).count());
    common::SequenceBasis basis = common::read_basis(slot, seq);
    common::check_sequence(seq, basis);
    common::write_step(slot, seq.steps[0], basis.caps);
    return "applied " + std::to_string(seq.steps[0].settings.size()) + " settings from " + path + "\n";
}

}  // namespace tavlo::cli
