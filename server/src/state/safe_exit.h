// The safe state when the server ends with protection armed, in the server (SIGTERM, SIGINT, a failure leaving
// the loop) or after it (--safe-state, which systemd's ExecStopPost= runs after a crash or SIGKILL).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tavlo::server {

class Protection;

// Every output of every slot off through the shared layer's rule, each output tried; logs each failed call and
// then "<why>: safe state: slot 5: 20 outputs off; every output off" (safety lines). True when every output
// went off.
bool safe_state_of(const std::set<uint8_t> &slots, const std::string &why);

// While it lives, the server's end is covered: when it is destroyed with protection armed (a watchdog on or a
// temperature level set), the board goes to the safe state first.
class SafeStateAtExit {
public:
    explicit SafeStateAtExit(const Protection &protection) : protection_(protection) {}
    ~SafeStateAtExit() { run(); }
    // The safe state now, if protection is armed; once. False when an output failed to go off.
    bool run();
    SafeStateAtExit(const SafeStateAtExit &) = delete;
    SafeStateAtExit &operator=(const SafeStateAtExit &) = delete;

private:
    const Protection &protection_;
    bool done_ = false;
};

struct Options;
// --safe-state: reads the state file in options.state_dir and, when it says protection was armed (or cannot be
// read: armed is the safe guess), opens the adapter and puts every slot it names in the safe state. The exit
// status: 0 done or nothing to do, 1 an output failed to go off or the board could not be reached.
int safe_state_after_exit(const Options &options);

}  // namespace tavlo::server
