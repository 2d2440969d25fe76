// What every command table that talks to the board shares: the shared layer's errors as SCPI ones, a read of
// the board as one counted exchange, channel lists and values as SCPI writes them.
#pragma once

#include "session.h"

#include "tavlo_common/board.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::scpi {

// The shared layer's errors as SCPI ones: a refused value -222, a failed call its adapter status as a
// positive code, with the function and texts.
template <class F> decltype(auto) scpi_errors(F &&fn) {
    try {
        return fn();
    } catch (const common::Error &e) {
        // A failed call has already flushed the adapter (common::check_call).
        // The text names every failed call (turning off tries them all).
        if (e.fault() == common::Fault::Call) throw ScpiError{e.call()->status, e.what()};
        throw ScpiError{e.fault() == common::Fault::Refused ? -222 : -224, e.what()};
    }
}

// fn as one exchange of the connection's slot with the board that only reads it, counted under the shared
// layer's operation name. Changes go through the instrument (its ramps for settings), which may refuse them.
template <class F> decltype(auto) reading(Context &c, const char *name, F &&fn) {
    return scpi_errors([&]() -> decltype(auto) { return c.instrument.read(name, std::forward<F>(fn)); });
}

// v at the board's step: "1.50" V, "0.250" A.
std::string value_text(double v, common::Unit unit);
// "a,b,c".
std::string join(const std::vector<std::string> &items);
// A channel list parameter: -104 for anything else.
std::vector<unsigned> channel_list(std::string_view param);
// Values of one quantity for the channels of the command's optional first parameter (every channel without
// one), as the board reads them, joined.
std::string read_values(Context &c, const common::Quantity &q);

}  // namespace tavlo::scpi
