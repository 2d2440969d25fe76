// Where the simulated bus keeps its cards: in this process's memory (a
// private bus) or in a shared-memory segment that every process opening the
// same shared bus maps (a shared bus), with one process-shared lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "korvan.h"
#include "port.h"
#include "sim/card.h"
#include "sim/sim_settings.h"

namespace korvan::sim {

// One card: two copies of its state and which one is current. An exchange
// works on the other copy and switches over at its end, so a process killed
// halfway leaves the card as before the exchange.
struct StoredCard {
    CardState copy[2];
    std::atomic<uint32_t> current;
};

// The segment's layout. A change of it changes kLayout, so that an adapter
// never reads a segment of another layout.
inline constexpr uint64_t kMagic = 0x31534E4156524F4BULL;  // "KORVANS1" in memory
inline constexpr uint32_t kLayout = 2;                     // 2: the temperature joined the card state
struct Segment {
    std::atomic<uint64_t> magic;  // set last, when everything else is in place
    uint32_t layout;
    uint32_t size;               // sizeof(Segment)
    pthread_mutex_t lock;        // process-shared, robust
    char settings[4096];         // the card settings as a settings text, zero-terminated
    uint16_t card_of_slot[256];  // 1 + index into cards; 0: empty slot
    StoredCard cards[256];
};

// /dev/shm/korvan-sim-<uid>-<name>
std::string segment_path(const std::string &name);

class Backplane {
public:
    // A bus of this process alone, with fresh cards.
    static std::unique_ptr<Backplane> make_private(const SimSettings &s);
    // Creates the shared bus s.name with s's card settings, or joins it when
    // it exists; then s holds the bus's card settings. Null with why filled
    // when the bus exists with other card settings or another layout, or the
    // segment cannot be made.
    static std::unique_ptr<Backplane> open_shared(SimSettings &s, Outcome &why);
    // Maps an existing shared bus as it is (no settings compared); settings
    // gets its card settings.
    static std::unique_ptr<Backplane> attach_shared(const std::string &name, SimSettings &settings, Outcome &why);
    ~Backplane();
    Backplane(const Backplane &) = delete;
    Backplane &operator=(const Backplane &) = delete;

    bool shared() const { return shared_; }
    // "private", or the shared bus's name.
    const std::string &label() const { return label_; }
    bool has_card(uint8_t slot) const { return seg_->card_of_slot[slot] != 0; }

    // One exchange with the card in slot (which must have one), under the
    // bus lock: card takes the stored state, op works on it and returns
    // whether the card acknowledged; only then the card keeps the new state.
    template <class Operation> Outcome exchange(uint8_t slot, Card &card, Operation &&op, bool &acknowledged) {
        if (Outcome o = lock(); o.status != KORVAN_OK) return o;
        StoredCard &c = seg_->cards[seg_->card_of_slot[slot] - 1];
        uint32_t now = c.current.load(std::memory_order_relaxed) & 1u;
        card.load(c.copy[now]);
        acknowledged = op(card);
        if (acknowledged) commit(c, card);
        unlock();
        return ok();
    }

    // The claim of a shared bus (claim.h); a private bus is this process's alone.
    Outcome check_claim() const;
    Outcome claim() const;

    // Every card as after power-up (card's settings, uptime from uptime=).
    Outcome restart_all(Card &card);
    // A running bus warmed or cooled: the held card settings become s's (so
    // that a power cycle and later joiners keep the new temperature) and every
    // card's sensor reads s's temp= at once.
    Outcome set_temperature(const SimSettings &s);

private:
    Backplane(Segment *seg, int fd, std::string label);
    Outcome lock();
    void unlock();
    static void commit(StoredCard &c, const Card &card);

    Segment *seg_;
    int fd_;  // the shared bus's segment file, open for the claim's locks; -1: a private bus
    bool shared_;
    std::string label_;
};

}  // namespace korvan::sim
