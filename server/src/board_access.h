// The board as all clients of the server share it: one adapter, one exchange
// at a time, each client with a slot of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tavlo::server {

// Every method runs on the event loop's one thread; that is what serialises
// the bus for the SCPI connections and the web page alike. The shared
// layer's board operations select the slot they are given before their
// exchange, so each client's slot is re-selected whenever it talks.
class BoardAccess {
public:
    BoardAccess(uint8_t default_slot, bool read_only) : default_slot_(default_slot), read_only_(read_only) {}

    // The slot of --slot (or the one board found): new clients start there.
    uint8_t default_slot() const { return default_slot_; }
    // --read-only: nothing that changes the board is sent.
    bool read_only() const { return read_only_; }

    // Runs fn (one or more exchanges with the board) and counts it under
    // name; an exception from fn counts as a failure and passes on.
    template <class F>
    decltype(auto) exchange(const char *name, F &&fn) {
        Counter &c = counters_[name];
        ++c.exchanges;
        try {
            return fn();
        } catch (...) {
            ++c.failures;
            throw;
        }
    }

    struct Counter {
        uint64_t exchanges = 0;
        uint64_t failures = 0;
    };
    const std::map<std::string, Counter> &counters() const { return counters_; }

private:
    uint8_t default_slot_;
    bool read_only_;
    std::map<std::string, Counter> counters_;
};

}  // namespace tavlo::server
