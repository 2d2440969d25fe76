// A recording stand-in for the adapter library: records every call the driver
// makes and plays scripted results, so tests see the exact bus traffic.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace dbl {

struct Call {
    std::string op;  // "Send", "Receive", "ReceiveString", "Check"
    int32_t device = 0;
    std::vector<uint8_t> bytes;  // Send: the bytes written
    int32_t count = 0;           // Send/Receive: count; ReceiveString: limit
    int32_t stop = -1;
    bool operator==(const Call &) const = default;
};

// A scripted result: the status, and bytes the adapter puts into the caller's
// buffer (also on failure, to show what a failed read may leave behind).
struct Result {
    int32_t status = 0;
    std::vector<uint8_t> bytes;
};

void Reset();
// Results are consumed in order per operation; an operation without a
// scripted result succeeds and leaves the buffer alone.
void OnSend(Result r);
void OnReceive(Result r);  // also serves ReceiveString
void OnCheck(Result r);    // bytes[0] is the found flag written
const std::vector<Call> &Calls();

// Shorthands for the expected calls.
Call Send(std::vector<uint8_t> bytes, int32_t stop);
Call Receive(int32_t count);
Call ReceiveString(int32_t limit);
Call Check();

}  // namespace dbl
