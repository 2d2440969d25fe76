// The board as all clients of the server share it: one adapter, one exchange
// at a time, each client with a slot of its own, every exchange counted. Who
// may change it is the instrument's rule (instrument/instrument.h), not this
// file's. Errors pass through
// unchanged (the shared layer's common::Error): each caller turns them into
// its own protocol's (SCPI codes, HTTP statuses).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace tavlo::server {

// Every method runs on the event loop's one thread; that is what serialises
// the bus for the SCPI connections and the web page alike. The shared
// layer's board operations select the slot they are given before their
// exchange, so each client's slot is re-selected whenever it talks.
class BoardAccess {
public:
    explicit BoardAccess(uint8_t default_slot) : default_slot_(default_slot) {}

    // The slot of --slot (or the one board found): new clients start there.
    uint8_t default_slot() const { return default_slot_; }

    // Runs fn (one or more exchanges with the board that only read it) and counts it under name; an
    // exception from fn counts as a failure and passes on.
    template <class F> decltype(auto) read(const char *name, F &&fn) { return counted(name, std::forward<F>(fn)); }

    // The same for fn that changes the board. Afterwards, whether or not it worked, whoever watches the
    // board hears of it (on_write).
    template <class F> decltype(auto) write(const char *name, F &&fn) {
        struct Announce {
            const BoardAccess &board;
            ~Announce() {
                if (board.on_write_) board.on_write_();
            }
        } announce{*this};
        return counted(name, std::forward<F>(fn));
    }

    // Called after each write(), on the loop's thread: it must not call the board itself, only arrange to
    // (the web page posts a poll, so a change made over SCPI shows at once).
    void on_write(std::function<void()> fn) { on_write_ = std::move(fn); }

    struct Counter {
        uint64_t exchanges = 0;
        uint64_t failures = 0;
    };
    const std::map<std::string, Counter> &counters() const { return counters_; }

private:
    template <class F> decltype(auto) counted(const char *name, F &&fn) {
        Counter &c = counters_[name];
        ++c.exchanges;
        try {
            return fn();
        } catch (...) {
            ++c.failures;
            throw;
        }
    }

    uint8_t default_slot_;
    std::map<std::string, Counter> counters_;
    std::function<void()> on_write_;
};

}  // namespace tavlo::server
