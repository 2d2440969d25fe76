// *SAV n and *RCL n: the board's setup (every output's settings, the slew rates) saved as number 0..9 and given
// back, checked against the limits and applied in the safe order by the instrument.
#include "board_calls.h"
#include "session.h"

#include "instrument/recall.h"

namespace tavlo::scpi {
namespace {

void sav(Context &c) {
    int n = int(integer_param(c, 0, 0, server::Setups::kCount - 1));
    server::Setup setup = scpi_errors([&] { return server::take_setup(c.instrument, c.session.slot()); });
    try {
        c.instrument.setups().save(n, setup);
    } catch (const common::Error &e) {
        throw ScpiError{-310, std::string("setup not kept: ") + e.what()};
    }
}

void rcl(Context &c) {
    int n = int(integer_param(c, 0, 0, server::Setups::kCount - 1));
    std::optional<server::Setup> setup = c.instrument.setups().get(n);
    if (!setup) throw ScpiError{-221, "no setup saved as " + std::to_string(n)};
    scpi_errors([&] { server::recall_setup(c.instrument, c.client, c.session.slot(), *setup); });
}

const CommandRow kSetupRows[] = {
    // pattern, set, query, set parameters, query parameters
    {"*SAV", sav, nullptr, 1, 0},
    {"*RCL", rcl, nullptr, 1, 0},
};

}  // namespace

std::span<const CommandRow> setup_commands() { return kSetupRows; }

}  // namespace tavlo::scpi
