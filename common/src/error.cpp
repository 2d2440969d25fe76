// Errors of the shared layer and the text of a failed call.
#include "tavlo_common/error.h"

#include "tavlo_common/board_memory.h"

#include <korvan.h>
#include <tavlo.h>

namespace tavlo::common {

std::string CallError::text() const {
    return function + " failed with status " + std::to_string(status) + ": " + message + " (I/O: " + io_message + ")";
}

CallError capture_call_error(const char *function, int32_t status) {
    // The driver's own codes leave the adapter's texts from an older failure.
    if (status == TAVLO_E_CHANNEL)
        return CallError{function, status, "channel outside the driver's range, nothing sent", "no error"};
    if (status == TAVLO_E_NULL_POINTER)
        return CallError{function, status, "null result pointer, nothing sent", "no error"};
    return CallError{function, status, KORVAN_ErrorMessage(), KORVAN_IO_ErrorMessage()};
}

Error::Error(Fault fault, const std::string &text) : std::runtime_error(text), fault_(fault) {}

Error::Error(CallError call)
    : std::runtime_error(call.text()), fault_(Fault::Call), call_(call), calls_{std::move(call)} {}

Error::Error(std::vector<CallError> calls, const std::string &text)
    : std::runtime_error(text), fault_(Fault::Call), call_(calls.at(0)), calls_(std::move(calls)) {}

Error::Error(Fault fault, const std::string &text, std::vector<uint8_t> slots)
    : std::runtime_error(text), fault_(fault), slots_(std::move(slots)) {}

Error::Error(Refusal refusal, const std::string &text)
    : std::runtime_error(text), fault_(Fault::Refused), refusal_(std::move(refusal)) {}

int Error::exit_status() const {
    return fault_ == Fault::Call || fault_ == Fault::NoBoard || fault_ == Fault::Failed ? 1 : 2;
}

std::optional<CallError> failed_call(const char *function, int32_t status) {
    if (status == 0) return std::nullopt;
    CallError call = capture_call_error(function, status);
    // The board in the selected slot may be gone or another: what was kept of it is read again next time.
    memory::forget_selected();
    // A long-lived process goes on after the failure: nothing half-done may
    // stay held in the adapter. A successful flush keeps the texts taken above.
    KORVAN_Flush_LPT();
    return call;
}

void check_call(const char *function, int32_t status) {
    if (auto call = failed_call(function, status)) throw Error(std::move(*call));
}

}  // namespace tavlo::common
