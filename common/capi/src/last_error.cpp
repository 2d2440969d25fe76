// The last error of each thread, and its getters.
#include "last_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tavlo::capi {

// One lock for the whole process: a function-local static, built on first use, shared by every
// guarded call and by the sequence run's Released, which unlocks and relocks this same instance.
FairLock &call_lock() {
    static FairLock lock;
    return lock;
}

// Called before any guarded call, so it clears the thread's last error itself; calls, slots or a
// refusal from an earlier failure would otherwise remain beside the new argument error.
int32_t bad_argument(const char *what) {
    last_error() = {};
    return fail(TAVLOBOARD_E_ARGUMENT, what);
}

// Each thread has its own record, so a caller must read the error getters on the thread that made
// the failing call.
LastError &last_error() {
    thread_local LastError e;
    return e;
}

// Sets only status and text; the caller clears the other fields first, as guarded and bad_argument
// do.
int32_t fail(int32_t status, std::string text) {
    LastError &e = last_error();
    e.status = status;
    e.text = std::move(text);
    return status;
}

// A Call fault takes the first failed call's own status, or E_FAILED when none is listed. A
// refusal is kept only when the error has one and a kind was given (guarded's default -1 skips
// it). Each quantity name maps to its index within that kind, with -1 for an empty or unknown
// name.
int32_t fail(const common::Error &error, int32_t kind) {
    using common::Fault;
    LastError &e = last_error();
    e.text = error.what();
    e.calls = error.calls();
    e.slots = error.slots();
    switch (error.fault()) {
    case Fault::Call: e.status = e.calls.empty() ? TAVLOBOARD_E_FAILED : e.calls.front().status; break;
    case Fault::Syntax: e.status = TAVLOBOARD_E_SYNTAX; break;
    case Fault::Refused: e.status = TAVLOBOARD_E_REFUSED; break;
    case Fault::NoBoard: e.status = TAVLOBOARD_E_NO_BOARD; break;
    case Fault::Ambiguous: e.status = TAVLOBOARD_E_AMBIGUOUS; break;
    case Fault::Failed: e.status = TAVLOBOARD_E_FAILED; break;
    }
    if (const auto &r = error.refusal(); r && kind >= 0) {
        auto index_of = [&](const std::string &name) -> int32_t {
            if (name.empty()) return -1;
            const common::Quantity *q = common::find_quantity(common::Kind(kind), name);
            return q ? int32_t(common::quantity_index(*q)) : -1;
        };
        e.has_refusal = true;
        e.refusal = TAVLOBoard_Refusal{kind,
                                       r->channel,
                                       index_of(r->quantity),
                                       r->hardware ? 1 : 0,
                                       index_of(r->lower),
                                       index_of(r->upper),
                                       r->value,
                                       r->low,
                                       r->high};
    }
    return e.status;
}

namespace {

// Truncates and always terminates: size 4 with "power" writes "pow\0". Size 0 writes nothing.
void copy(char *out, size_t size, const std::string &text) {
    if (size == 0) return;
    size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

}  // namespace tavlo::capi

using tavlo::capi::last_error;

extern "C" {

TAVLOBOARD_API int32_t TAVLOBoard_ErrorStatus(void) { return last_error().status; }

// Returns the full length even when the text was cut or buffer is null, so a caller can ask with
// null and then allocate length + 1.
TAVLOBOARD_API size_t TAVLOBoard_ErrorText(char *buffer, size_t size) {
    const std::string &text = last_error().text;
    if (buffer) tavlo::capi::copy(buffer, size, text);
    return text.size();
}

TAVLOBOARD_API uint32_t TAVLOBoard_ErrorCallCount(void) { return uint32_t(last_error().calls.size()); }

// An index past the recorded calls gives E_ARGUMENT without changing the last error. A call with
// no matching "what" entry gets an empty string.
TAVLOBOARD_API int32_t TAVLOBoard_ErrorCall(uint32_t index, TAVLOBoard_Call *call) {
    const auto &e = last_error();
    if (!call || index >= e.calls.size()) return TAVLOBOARD_E_ARGUMENT;
    const tavlo::common::CallError &c = e.calls[index];
    call->status = c.status;
    tavlo::capi::copy(call->function, sizeof call->function, c.function);
    tavlo::capi::copy(call->message, sizeof call->message, c.message);
    tavlo::capi::copy(call->io_message, sizeof call->io_message, c.io_message);
    tavlo::capi::copy(call->what, sizeof call->what, index < e.what.size() ? e.what[index] : std::string());
    return TAVLOBOARD_OK;
}

TAVLOBOARD_API int32_t TAVLOBoard_ErrorRefusal(TAVLOBoard_Refusal *refusal) {
    const auto &e = last_error();
    if (!refusal || !e.has_refusal) return TAVLOBOARD_E_ARGUMENT;
    *refusal = e.refusal;
    return TAVLOBOARD_OK;
}

// Copies at most size slots but returns how many there are, so a caller can tell that its array
// was too small.
TAVLOBOARD_API uint32_t TAVLOBoard_ErrorSlots(uint8_t *slots, uint32_t size) {
    const auto &found = last_error().slots;
    if (slots)
        for (uint32_t i = 0; i < size && i < found.size(); ++i) slots[i] = found[i];
    return uint32_t(found.size());
}

}  // extern "C"
