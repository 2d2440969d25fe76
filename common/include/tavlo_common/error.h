// Errors of the shared layer: what went wrong, how a tool reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavlo::common {

// A failed driver or adapter call with the adapter's two texts, taken
// right after the call (the adapter keeps only the last failure).
struct CallError {
    std::string function;
    int32_t status = 0;
    std::string message;     // KORVAN_ErrorMessage
    std::string io_message;  // KORVAN_IO_ErrorMessage

    // "TAVLO_GetAnalogVolt failed with status 3: <message> (I/O: <io_message>)"
    std::string text() const;
};

// Captures the adapter's texts for a call that returned status.
CallError capture_call_error(const char *function, int32_t status);

// nullopt when status is 0; else the failed call, after flushing the
// adapter's buffers (as the console does after a failed call).
std::optional<CallError> failed_call(const char *function, int32_t status);

enum class Fault {
    Syntax,     // text not understood: kind, name, channel list, value, slot
    Refused,    // understood but not allowed: channel beyond the count, value beyond a limit
    NoBoard,    // no board answers where one was looked for
    Ambiguous,  // several boards answer and none was chosen
    Call,       // a driver or adapter call failed; call() says which
    Failed,     // something else on the bus side failed (a simulated bus's administration)
};

class Error : public std::runtime_error {
public:
    Error(Fault fault, const std::string &text);
    explicit Error(CallError call);
    // Several failed calls of one action (calls not empty): call() is the
    // first, calls() every one; text names them all.
    Error(std::vector<CallError> calls, const std::string &text);

    Fault fault() const { return fault_; }
    const std::optional<CallError> &call() const { return call_; }
    const std::vector<CallError> &calls() const { return calls_; }
    // Exit status for command-line tools: 1 the board or the bus failed
    // (or is not there), 2 the request was wrong.
    int exit_status() const;

private:
    Fault fault_;
    std::optional<CallError> call_;
    std::vector<CallError> calls_;
};

// Throws Error(Call) when status is not 0, after flushing the adapter's
// buffers (as the console does after a failed call).
void check_call(const char *function, int32_t status);

}  // namespace tavlo::common
