// Round robin between the clients with work waiting, one unit per posted turn.
#include "instrument/scheduler.h"

#include <boost/asio/post.hpp>

namespace tavlo::server {

struct Scheduler::Queue::Units {
    std::deque<Unit> units;
    bool in_ring = false;  // waiting in the ring for its turn
    bool timed = false;    // goes to the front of the ring when it queues
};

struct Scheduler::Ring : std::enable_shared_from_this<Scheduler::Ring> {
    explicit Ring(boost::asio::io_context &io) : io(io) {}

    void enter(const std::shared_ptr<Queue::Units> &units) {
        if (units->in_ring) return;
        units->in_ring = true;
        if (units->timed)
            ready.push_front(units);
        else
            ready.push_back(units);
        post();
    }

    void post() {
        if (posted || ready.empty()) return;
        posted = true;
        // Through the loop's queue: whatever else is ready (a timer, a socket, a post) runs before the next turn.
        boost::asio::post(io, [weak = weak_from_this()] {
            if (auto ring = weak.lock()) ring->turn();
        });
    }

    void turn() {
        posted = false;
        Unit unit;
        while (!unit && !ready.empty()) {
            std::shared_ptr<Queue::Units> next = ready.front().lock();
            ready.pop_front();
            if (!next) continue;  // its client is gone
            if (next->units.empty()) {
                next->in_ring = false;  // dropped meanwhile
                continue;
            }
            unit = std::move(next->units.front());
            next->units.pop_front();
            // Behind every other client; one with nothing left leaves the ring and comes back when it queues.
            if (next->units.empty())
                next->in_ring = false;
            else
                ready.push_back(next);
        }
        // The next turn is on its way before this unit runs, so a unit that throws holds up no other client.
        post();
        // The unit is this turn's own: its client may be destroyed while it runs.
        if (unit) unit();
    }

    boost::asio::io_context &io;
    std::deque<std::weak_ptr<Queue::Units>> ready;
    bool posted = false;
};

Scheduler::Scheduler(boost::asio::io_context &io) : ring_(std::make_shared<Ring>(io)) {}

Scheduler::~Scheduler() = default;

size_t Scheduler::clients_waiting() const {
    size_t n = 0;
    for (const auto &weak : ring_->ready)
        if (auto units = weak.lock(); units && !units->units.empty()) ++n;
    return n;
}

Scheduler::Queue::Queue(Scheduler &scheduler, Kind kind)
    : ring_(scheduler.ring_), units_(std::make_shared<Units>()) {
    units_->timed = kind == Kind::Timed;
}

Scheduler::Queue::~Queue() { drop(); }

void Scheduler::Queue::push(Unit unit) {
    auto ring = ring_.lock();
    if (!ring || !unit) return;  // the scheduler has ended: nothing runs any more
    units_->units.push_back(std::move(unit));
    ring->enter(units_);
}

void Scheduler::Queue::drop() {
    // Taken out before they end: what a unit holds may, as it ends, push to this queue again.
    std::deque<Unit> units;
    units.swap(units_->units);
}

size_t Scheduler::Queue::waiting() const { return units_->units.size(); }

}  // namespace tavlo::server
