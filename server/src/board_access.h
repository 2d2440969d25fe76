// The board as all clients of the server share it: one adapter, one exchange
// at a time, each client with a slot of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavlo::server {

class Protection;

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
    template <class F> decltype(auto) exchange(const char *name, F &&fn) {
        Counter &c = counters_[name];
        ++c.exchanges;
        // After an operation that writes (whether or not it worked), whoever watches the board hears of it.
        struct Announce {
            const BoardAccess &board;
            bool wrote;
            ~Announce() {
                if (wrote && board.on_write_) board.on_write_();
            }
        } announce{*this, writes(name)};
        try {
            return fn();
        } catch (...) {
            ++c.failures;
            throw;
        }
    }

    // The shared layer's operations that change the board.
    static bool writes(std::string_view name) {
        return name == "apply_settings" || name == "all_off" || name == "safe_state";
    }
    // Called after each of them, on the loop's thread, inside exchange(): it must not call the board itself,
    // only arrange to (the web page posts a poll, so a change made over SCPI shows at once).
    void on_write(std::function<void()> fn) { on_write_ = std::move(fn); }

    struct Counter {
        uint64_t exchanges = 0;
        uint64_t failures = 0;
    };
    const std::map<std::string, Counter> &counters() const { return counters_; }

    // The watchdog and trips (protection/protection.h), when the server has them: every client reaches them here.
    Protection *protection() const { return protection_; }
    void set_protection(Protection *protection) { protection_ = protection; }

private:
    uint8_t default_slot_;
    bool read_only_;
    std::map<std::string, Counter> counters_;
    std::function<void()> on_write_;
    Protection *protection_ = nullptr;
};

}  // namespace tavlo::server
