// What the adapter's port is, for showing it beside the board: a simulated
// board looks exactly like hardware otherwise, and a shared simulated bus
// outlives the program that made it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavlo::common {

struct PortInfo {
    enum class Kind { SharedSim, PrivateSim, I2cDev };
    Kind kind = Kind::PrivateSim;
    // The shared bus's name, the i2c-dev port's KORVAN_PORT text; empty for a private bus.
    std::string name;
    // When the shared bus was made (it keeps its cards' state from then on).
    std::optional<std::chrono::system_clock::time_point> created;

    bool simulated() const { return kind != Kind::I2cDev; }
    // "simulated-shared", "simulated-private", "i2c-dev"
    const char *kind_name() const;
    // "simulated shared bus 'default' (since 20:16)", "simulated private bus (this program's own)",
    // "i2c-dev bus /dev/i2c-1"; the time is local, with the date when it is not today's.
    std::string text() const;
};

// The port a KORVAN_PORT text selects (null or empty: the shared bus "default"). Only meaningful for a text
// the adapter has opened.
PortInfo describe_port(const char *port_text);

// The port the adapter has open: open_adapter() leaves the text it opened in KORVAN_PORT.
PortInfo opened_port();

// Makes this process the owner of the open port's bus for the rest of its life (what tavlo-scpid does): every
// other open of the bus is refused, naming this program and its pid, until the process ends, however it ends.
// Throws Error(Call) naming the owner when another process owns the bus already.
void claim_bus();

}  // namespace tavlo::common
