// Reaching the board through the owner of its bus. While tavlo-scpid owns a bus (docs/hardware.md, "One owner
// per bus") the other programs' board operations go to it over its local socket as requests, and its core applies
// its rules (read-only, the lock, a latched trip, the watchdog) as for any of its clients. The link is one per
// process, as the adapter is: callers take turns here as they do for the adapter.
#pragma once

#include "tavlo_common/local_protocol.h"
#include "tavlo_common/port.h"

#include <optional>
#include <string>

namespace tavlo::common::owner {

// Opens the port a KORVAN_PORT text names (nullopt: the environment's) for a program that uses the board: through
// the owner of its bus when one serves it on its local socket (found first, or after the adapter's open was
// refused naming it), else the adapter directly. The owner itself opens with open_adapter() alone. Throws
// Error: the adapter's, or one naming a socket that refuses this user or an owner that does not answer.
void open_port(const std::optional<std::string> &port);

// Links to the owner of the bus the port text names when one serves it, without opening the adapter otherwise:
// false when none does (for what the owner alone has, its journal). Throws Error as open_port.
bool link_if_serving(const std::optional<std::string> &port);

// The port as the owner serves it (its owner set), while the calls go through it; nullptr otherwise.
const PortInfo *port();
inline bool linked() { return port() != nullptr; }

// One request through the owner, its reply's result: the Error the owner's board operation threw, as it threw it.
// A link that fails (the owner ended, a reply that makes no sense) throws an Error naming the owner, and every
// later call does until the port is opened again.
std::string call(const local::Request &request);
// A reply whose bytes make no sense: the link cannot go on.
[[noreturn]] void nonsense(const local::ProtocolError &e);
template <class T> T ask(const local::Request &request) {
    std::string reply = call(request);
    try {
        return local::result_of<T>(reply);
    } catch (const local::ProtocolError &e) {
        nonsense(e);
    }
}
inline void ask_ok(const local::Request &request) {
    std::string reply = call(request);
    try {
        local::ok_of(reply);
    } catch (const local::ProtocolError &e) {
        nonsense(e);
    }
}

}  // namespace tavlo::common::owner
