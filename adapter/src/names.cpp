/*
 * Maps status codes and adapter operations to the fixed texts used in messages and the trace.
 */
#include "names.h"

#include "korvan.h"

namespace korvan {

const char *status_text(int32_t status) {
    // Indexed by status code; keep in step with korvan.h and the README table.
    static const char *const kTexts[] = {
        "ok",        "not open",          "bad argument", "no acknowledge", "unknown port", "sequence error",
        "bad slot",  "bus error",         "busy",         "access denied",  "no bus",       "not supported",
        "I/O error", "bad configuration",
    };
    // A negative code, or one past the last entry, gets "unknown status" and never indexes outside
    // the table.
    if (status >= 0 && status < int32_t(sizeof kTexts / sizeof kTexts[0])) return kTexts[status];
    return "unknown status";
}

const char *op_name(Op op) {
    switch (op) {
    case Op::Open: return "Open";
    case Op::Flush: return "Flush_LPT";
    case Op::GetSlot: return "GetSlot";
    case Op::SetSlot: return "SetSlot";
    case Op::Check: return "Check";
    case Op::Send: return "Send";
    case Op::Receive: return "Receive";
    case Op::ReceiveString: return "ReceiveString";
    }
    // Reached only for an Op value outside the enumerators, because every enumerator returns
    // inside the switch.
    return "?";
}

}  // namespace korvan
