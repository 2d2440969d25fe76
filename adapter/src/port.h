// The seam between the adapter's call API (api.cpp) and the bus it drives.
// The API layer validates arguments, keeps the held write of a query, builds
// the error texts and writes the trace; a port only moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korvan {

// What a port reports of one operation.
struct Outcome {
    int32_t status = 0;   // KORVAN_OK or a KORVAN_E_* code
    std::string problem;  // short, for KORVAN_ErrorMessage: "no acknowledge"
    std::string cause;    // low level, for KORVAN_IO_ErrorMessage
};

inline Outcome ok() { return {}; }
inline Outcome fail(int32_t status, std::string problem, std::string cause) {
    return {status, std::move(problem), std::move(cause)};
}

// Adapter operations as the port sees them, for fault injection and tracing.
enum class Op { Open, Flush, GetSlot, SetSlot, Check, Send, Receive, ReceiveString };

class Port {
public:
    virtual ~Port() = default;
    virtual Outcome open() = 0;
    virtual Outcome select_slot(uint8_t slot) = 0;
    virtual uint8_t slot() const = 0;
    // Is device 1 present in the selected slot? A harmless probe.
    virtual Outcome probe(uint8_t &found) = 0;
    // One atomic bus transaction to device 1 in the selected slot:
    // write wn bytes (wn may be 0), then, if rn > 0, read rn bytes after a
    // repeated start (or a plain read when wn is 0), then stop.
    virtual Outcome transfer(const uint8_t *wr, size_t wn, uint8_t *rd, size_t rn) = 0;
    virtual Outcome flush() = 0;
    // An open port's bus as held by one process (claim.h): check_claim
    // refuses (KORVAN_E_BUSY, naming the holder) a bus that another process
    // claims; claim takes it for the rest of this process's life, beyond any
    // reopen. A private bus is this process's alone already.
    virtual Outcome check_claim() { return ok(); }
    virtual Outcome claim() { return ok(); }
    // Hook for injected faults: called by the API layer before each operation
    // with the command byte involved (-1 when none). Real ports never fail here.
    virtual Outcome inject(Op, int /*command*/) { return ok(); }
    // "simulated SLX bus", "/dev/i2c-1", for texts.
    virtual std::string name() const = 0;
    // The bus= field of the trace: "private", a shared bus's name, a path.
    virtual std::string trace_name() const = 0;
};

// Builds the port that a KORVAN_PORT text selects (null or empty: the shared
// simulated bus "default").
// On failure returns null and fills why.
std::unique_ptr<Port> make_port(const char *port_text, Outcome &why);

// Ports, each in its own file.
std::unique_ptr<Port> make_sim_port(const std::string &settings, Outcome &why);
std::unique_ptr<Port> make_i2cdev_port(const std::string &port_text, Outcome &why);

// The adapter version a KORVAN_PORT text reports: a simulated port's
// version= (a test setting), else 0x0100.
uint16_t reported_version(const char *port_text);
// The version a simulated port's settings text reports; 0x0100 for a text
// that does not parse (KORVAN_Open then names the bad setting).
uint16_t sim_version(const std::string &settings);

}  // namespace korvan
