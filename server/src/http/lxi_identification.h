// /lxi/identification: who the instrument is and how to reach it, in the manner of an LXI instrument.
#pragma once

#include "tavlo_common/board.h"

#include <string>
#include <string_view>

namespace tavlo::web {

// The XML document for a request that named host (its Host header); scpi_port 0 leaves out the SCPI
// interface.
std::string lxi_identification(const common::Identity &id, std::string_view host, unsigned short scpi_port);

}  // namespace tavlo::web
