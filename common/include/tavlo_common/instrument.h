// The board as a network instrument names itself: the four fields of *IDN?,
// which the LXI identification and the mDNS TXT records repeat.
#pragma once

#include "tavlo_common/board.h"

#include <string>

namespace tavlo::common {

struct InstrumentIdentity {
    std::string manufacturer;  // "TAVLO"
    std::string model;         // the product number
    std::string serial;        // the board reports none: "0"
    std::string firmware;      // "1.05"
};
InstrumentIdentity instrument_identity(const Identity &id);

// "TAVLO,123,0,1.05": the *IDN? reply.
std::string idn_text(const InstrumentIdentity &id);

}  // namespace tavlo::common
