// What the adapter's port is, for showing it beside the board: a simulated
// board looks exactly like hardware otherwise, and a shared simulated bus
// outlives the program that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavlo::common {

// The process that owns the bus and carries this program's calls (tavlo-scpid's local socket).
struct PortOwner {
    std::string program;  // "tavlo-scpid"
    int32_t pid = 0;

    // "tavlo-scpid (pid 4242)"
    std::string text() const;
};

struct PortInfo {
    enum class Kind { SharedSim, PrivateSim, I2cDev };
    Kind kind = Kind::PrivateSim;
    // The shared bus's name, the i2c-dev port's KORVAN_PORT text; empty for a private bus.
    std::string name;
    // When the shared bus was made (it keeps its cards' state from then on).
    std::optional<std::chrono::system_clock::time_point> created;
    // Set when every call goes through the bus's owner rather than to the adapter.
    std::optional<PortOwner> owner;

    bool simulated() const { return kind != Kind::I2cDev; }
    // "simulated-shared", "simulated-private", "i2c-dev"
    const char *kind_name() const;
    // "simulated shared bus 'default' (since 20:16)", "simulated private bus (this program's own)",
    // "i2c-dev bus /dev/i2c-1"; the time is local, with the date when it is not today's. Through an owner:
    // "... through tavlo-scpid (pid 4242)".
    std::string text() const;
};

// The port a KORVAN_PORT text selects (null or empty: the shared bus "default"). Only meaningful for a text
// the adapter has opened.
PortInfo describe_port(const char *port_text);

// The port open now: the owner's port, through it, when the calls go through the bus's owner (open_port());
// else the adapter's, whose text open_adapter() leaves in KORVAN_PORT.
PortInfo opened_port();

// Makes this process the owner of the open port's bus for the rest of its life (what tavlo-scpid does): every
// other open of the bus is refused, naming this program and its pid, until the process ends, however it ends.
// Throws Error(Call) naming the owner when another process owns the bus already.
void claim_bus();

}  // namespace tavlo::common
