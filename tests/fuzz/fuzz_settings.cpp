// Arbitrary simulated-bus settings through KORVAN_Open, then a short query:
// a bad setting is refused with a status and texts, never a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "korvan.h"
#include "korvan_simctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Always the simulated port: the fuzzer must not open real devices.
    // putenv with one buffer of our own: setenv keeps every value it was
    // ever given, which a long run would take for a leak.
    static char variable[4096] = "KORVAN_PORT=sim:";
    constexpr size_t kPrefix = sizeof "KORVAN_PORT=sim:" - 1;
    if (size >= sizeof variable - kPrefix || std::memchr(data, 0, size) != nullptr) return 0;
    std::memcpy(variable + kPrefix, data, size);
    variable[kPrefix + size] = '\0';
    putenv(variable);
    unsetenv("KORVAN_TRACE");
    // A shared bus is made in /dev/shm: only buses named fz... (never a
    // user's), each removed again, so a run leaves nothing behind.
    const std::optional<std::string> shared = korvan::sim::SharedBusName(variable + kPrefix - 4);
    if (shared && !shared->starts_with("fz")) return 0;
    struct Cleanup {
        const std::optional<std::string> &name;
        ~Cleanup() {
            std::string message;
            if (name) korvan::sim::RemoveSharedBus(*name, message);
        }
    } cleanup{shared};
    (void)KORVAN_Version();
    const int32_t status = KORVAN_Open();
    if (!KORVAN_ErrorMessage() || !KORVAN_IO_ErrorMessage()) std::abort();
    if (status != 0) return 0;
    uint8_t found = 0, reply[6];
    char text[81];
    const uint8_t uptime = 0x05, id = 0x01;
    KORVAN_Check(1, &found);
    if (KORVAN_Send(1, &uptime, 1, 0) == 0) KORVAN_Receive(1, reply, 6, 1);
    if (KORVAN_Send(1, &id, 1, 0) == 0 && KORVAN_ReceiveString(1, text, 81, 1) == 0) {
        bool terminated = false;
        for (char c : text) terminated = terminated || c == 0;
        if (!terminated) std::abort();
    }
    KORVAN_Flush_LPT();
    return 0;
}
