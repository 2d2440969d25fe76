// This thread's last error of the C API, and the guard every call runs in.
#pragma once

#include "call_lock.h"
#include "tavlo_board.h"
#include "tavlo_common/board.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tavlo::capi {

struct LastError {
    int32_t status = 0;
    std::string text;
    std::vector<common::CallError> calls;
    std::vector<std::string> what;  // beside calls, when turning off
    bool has_refusal = false;
    TAVLOBoard_Refusal refusal{};
    std::vector<uint8_t> slots;
};

LastError &last_error();

// Records a failure and returns its status.
int32_t fail(int32_t status, std::string text);
// A call's own arguments refused (null pointers, no such kind): nothing was attempted.
int32_t bad_argument(const char *what);
inline bool valid_kind(int32_t kind) { return kind >= TAVLOBOARD_ANALOG && kind <= TAVLOBOARD_DIGITAL; }

// Records common's error and returns its status.
int32_t fail(const common::Error &error, int32_t kind = -1);

// Runs f (returning void) alone (the library's lock) with the last error cleared; an exception becomes a status
// and the last error.
template <class F> int32_t guarded(F f, int32_t kind = -1) {
    std::lock_guard alone(call_lock());
    last_error() = LastError{};
    try {
        f();
        return TAVLOBOARD_OK;
    } catch (const common::Error &e) {
        return fail(e, kind);
    } catch (const std::exception &e) {
        return fail(TAVLOBOARD_E_FAILED, e.what());
    }
}

}  // namespace tavlo::capi
