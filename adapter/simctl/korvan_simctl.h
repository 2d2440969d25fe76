// Power-cycling and removing a shared simulated bus from outside the adapter's
// calls (the command-line tool's `tavlo sim reset` and `tavlo sim remove`).
// The one header of the korvan_simctl library: its users see nothing else of
// the adapter's sources.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace korvan::sim {

// Which shared simulated bus a KORVAN_PORT text names (nullptr or empty
// text: "default"); nullopt when the text is not a shared simulated bus
// (a private sim, i2c-dev, a bad bus name ...).
std::optional<std::string> SharedBusName(const char *port_text);

// When the shared bus's segment was made (its birth time where the file
// system keeps one, else its last status change, which its making was);
// nullopt when there is no such bus.
std::optional<std::chrono::system_clock::time_point> SharedBusCreated(const std::string &name);

// Power-cycle: every card restarts as after power-up (setpoints and states at
// their defaults, uptime from uptime=), keeping the bus's card settings.
// Returns 0 or a KORVAN status (10: no such bus, 13: not a bus of this
// layout, 8: a running program owns the bus), with a message for the user
// either way.
int ResetSharedBus(const std::string &name, std::string &message);

// Changes card settings of a running bus for every process at once; only
// temp=CELSIUS can change while the cards run. Returns 0 or a KORVAN status
// (2: a setting that cannot change, 10: no such bus, 13: bad value, 8: a
// running program owns the bus), with a message either way.
int SetSharedBus(const std::string &name, const std::string &settings, std::string &message);

// Removes the segment (whatever its layout). Processes that have the bus open
// keep using their mapping until they open again. A bus that does not exist
// is no error; one that a running program owns is refused (8). Returns 0 or
// a KORVAN status, with a message.
int RemoveSharedBus(const std::string &name, std::string &message);

}  // namespace korvan::sim
