// Turns at the instrument: every front end's clients queue their work here (one SCPI command, one web request)
// and it runs one unit per turn, round robin between the clients with work waiting. A client with a line of
// thousands of commands gets one per round, so another client's single command waits for at most one command
// of each; and each turn is posted to the loop, so the protection's timers and every other handler run between
// any two units.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace tavlo::server {

class Scheduler {
    struct Ring;

public:
    using Unit = std::function<void()>;

    explicit Scheduler(boost::asio::io_context &io);
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // One client's work, in the order it was queued. Destroying it drops what has not run yet, so a closing
    // client's rest never runs.
    class Queue {
    public:
        // Timed: work due at a planned time (a list's step, a ramp's step), which takes the very next turn
        // instead of waiting behind every client with a command waiting; one unit each time it queues, so the
        // clients still get every turn between two steps.
        enum class Kind { Client, Timed };
        explicit Queue(Scheduler &scheduler, Kind kind = Kind::Client);
        ~Queue();
        Queue(const Queue &) = delete;
        Queue &operator=(const Queue &) = delete;

        // unit runs at this client's next turn after the units queued before it. A unit may queue the next
        // (one command, then the next of its line): it goes behind every other client with work waiting.
        void push(Unit unit);
        // Drops the units not yet run.
        void drop();
        size_t waiting() const;

        struct Units;  // shared with the scheduler's ring, which holds it weakly

    private:
        std::weak_ptr<Ring> ring_;
        std::shared_ptr<Units> units_;
    };

    // Clients with work waiting.
    size_t clients_waiting() const;

private:
    std::shared_ptr<Ring> ring_;
};

}  // namespace tavlo::server
