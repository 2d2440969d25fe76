/*
 * Records each adapter call the driver makes in one shared list and answers it from a
 * per-operation queue of scripted results, so tests can compare the exact bus traffic. A test
 * calls Reset, queues results with OnSend, OnReceive or OnCheck, runs the driver, then compares
 * Calls() with calls built by the shorthands, which always record device 1. Receive and
 * ReceiveString take from the same queue.
 */
#include "korvan_double.h"

#include <algorithm>
#include <cstring>

#include "korvan.h"

namespace dbl {
namespace {
std::vector<Call> calls;
std::deque<Result> send_results, receive_results, check_results;

Result Next(std::deque<Result> &queue) {
    // An unscripted call gets a default Result: status 0 and no bytes to copy.
    if (queue.empty()) return {};
    Result r = queue.front();
    queue.pop_front();
    return r;
}
}  // namespace

void Reset() {
    calls.clear();
    send_results.clear();
    receive_results.clear();
    check_results.clear();
}
void OnSend(Result r) { send_results.push_back(std::move(r)); }
void OnReceive(Result r) { receive_results.push_back(std::move(r)); }
void OnCheck(Result r) { check_results.push_back(std::move(r)); }
const std::vector<Call> &Calls() { return calls; }

Call Send(std::vector<uint8_t> bytes, int32_t stop) {
    const auto count = static_cast<int32_t>(bytes.size());
    return {"Send", 1, std::move(bytes), count, stop};
}
Call Receive(int32_t count) { return {"Receive", 1, {}, count, 1}; }
Call ReceiveString(int32_t limit) { return {"ReceiveString", 1, {}, limit, 1}; }
Call Check() { return {"Check", 1, {}, 0, -1}; }

}  // namespace dbl

using dbl::calls;

extern "C" {
// The remaining entry points return fixed values and record nothing.
uint16_t KORVAN_Version(void) { return 0x0100; }
int32_t KORVAN_Open(void) { return 0; }
int32_t KORVAN_Flush_LPT(void) { return 0; }
const char *KORVAN_ErrorMessage(void) { return "double"; }
const char *KORVAN_IO_ErrorMessage(void) { return "double"; }
int32_t KORVAN_GetSlot(uint8_t *, int32_t, int32_t) { return 0; }
int32_t KORVAN_SetSlot(uint8_t, int32_t, int32_t) { return 0; }

int32_t KORVAN_Check(int32_t device, uint8_t *found) {
    calls.push_back({"Check", device, {}, 0, -1});
    dbl::Result r = dbl::Next(dbl::check_results);
    // found is written only when a byte was scripted; otherwise it keeps what the caller set.
    if (!r.bytes.empty()) *found = r.bytes[0];
    return r.status;
}

int32_t KORVAN_Send(int32_t device, const uint8_t *bytes, int32_t count, int32_t stop) {
    calls.push_back({"Send", device, std::vector<uint8_t>(bytes, bytes + count), count, stop});
    return dbl::Next(dbl::send_results).status;
}

int32_t KORVAN_Receive(int32_t device, uint8_t *buffer, int32_t count, int32_t stop) {
    calls.push_back({"Receive", device, {}, count, stop});
    dbl::Result r = dbl::Next(dbl::receive_results);
    if (!r.bytes.empty())
        std::memcpy(buffer, r.bytes.data(), std::min<size_t>(r.bytes.size(), static_cast<size_t>(count)));
    return r.status;
}

int32_t KORVAN_ReceiveString(int32_t device, char *text, int32_t limit, int32_t stop) {
    calls.push_back({"ReceiveString", device, {}, limit, stop});
    dbl::Result r = dbl::Next(dbl::receive_results);
    if (!r.bytes.empty())
        std::memcpy(text, r.bytes.data(), std::min<size_t>(r.bytes.size(), static_cast<size_t>(limit)));
    return r.status;
}
}
