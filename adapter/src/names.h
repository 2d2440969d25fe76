// Short texts shared by the error messages, the trace and the README table.
#pragma once

#include <cstdint>

#include "port.h"

namespace korvan {

// "no acknowledge" for KORVAN_E_NO_ACK, "ok" for 0.
const char *status_text(int32_t status);
// The operation's name after "KORVAN_": "Flush_LPT" for Op::Flush.
const char *op_name(Op op);

}  // namespace korvan
