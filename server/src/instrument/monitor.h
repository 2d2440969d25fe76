// What the server knows of the board between clients' commands: polled outputs, the history of its health and
// outputs (history.h: 24 hours, thinned with age), the clock's drift. The web page and /metrics subscribe to it
// (and whatever else watches the board); it knows no protocol.
#pragma once

#include "board_access.h"
#include "instrument/history.h"

#include "tavlo_common/board.h"
#include "tavlo_common/error.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::server {

// Everything known of the board at the last read; every part keeps the time it was read.
struct BoardState {
    using Clock = std::chrono::steady_clock;
    bool up = false;                     // the last read of any part succeeded
    std::optional<common::Error> error;  // why it did not
    std::optional<common::Identity> identity;
    std::optional<common::Capabilities> capabilities;
    std::vector<common::ChannelReading> channels;  // analog, power, digital
    std::optional<Sample> sample;
    Clock::time_point outputs_at{}, sample_at{};
};

// Polls the board on the event loop's thread through the server's board access, so its exchanges queue with
// the clients' ones. Once started, health, uptime and (for the history) the outputs are read once a second whether
// or not anyone watches, so a page opened later shows the last 24 hours; the outputs are polled faster and
// announced only while somebody watches.
class Monitor {
public:
    using Clock = std::chrono::steady_clock;
    // How often the outputs are polled while somebody watches, at the least: a change made by another program
    // shows after half of it on average. A slow bus stretches it so polling keeps to a third of the bus's time.
    static constexpr std::chrono::milliseconds kPollInterval{40};
    static constexpr std::chrono::seconds kSampleInterval{1};

    struct Listener {
        std::function<void(const BoardState &)> changed;    // outputs, identity or capabilities changed
        std::function<void(const common::Error &)> failed;  // the board stopped answering (once per failure)
        std::function<void(const Sample &)> sampled;
    };

    // How a health reading is taken (common::read_sample; tests give readings of their own).
    using SampleReader = std::function<common::BoardSample(uint8_t slot)>;

    Monitor(boost::asio::io_context &io, BoardAccess &board, uint8_t slot,
            SampleReader read_sample = common::read_sample);
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    size_t subscribe(Listener listener);
    void unsubscribe(size_t id);

    // Sampling runs from the first start() to the last stop().
    void start();
    void stop();
    // Polls the outputs while anybody watches; each watch(true) is ended by a watch(false).
    void watch(bool watching);
    // Polls the outputs at once, then keeps the usual pace.
    void poll_now();
    // Polls the outputs as soon as the loop is free (after a write by any client); several calls, one poll.
    void poll_soon();
    // The outputs read so far are out of date (a client wrote): the next refresh reads them.
    void mark_stale() { state_.outputs_at = Clock::time_point{}; }

    uint8_t slot() const { return slot_; }
    const BoardState &state() const { return state_; }
    const History &history() const { return history_; }

    // Reads whatever part is older than max_age and returns the state; a failure is kept in the state
    // (up false, error set), never thrown.
    const BoardState &refresh(Clock::duration max_age);

private:
    bool read_outputs();
    bool read_sample();
    Outputs outputs_for_history();
    void failed(const common::Error &e);
    void announce_if_changed();
    void schedule_poll(Clock::duration delay);
    void schedule_sample();
    bool watching() const { return watchers_ > 0; }
    template <class F> void tell(F &&f);

    BoardAccess &board_;
    uint8_t slot_;
    SampleReader sample_reader_;
    std::map<size_t, Listener> listeners_;
    size_t next_listener_ = 1;
    BoardState state_;
    History history_;
    Outputs recorded_;  // the outputs as last put in the history, shared while they stay the same
    Clock::time_point channels_at_{};  // when state_.channels were read
    std::optional<common::DriftMeter> drift_;
    double last_uptime_ = -1;
    std::string announced_;  // the outputs part as last announced
    std::string announced_error_;
    size_t watchers_ = 0;
    size_t starts_ = 0;
    bool poll_posted_ = false;
    Clock::duration last_poll_cost_{};
    // Timer handlers may run after the monitor is gone (cancelled ones still run): they look here first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    boost::asio::steady_timer poll_timer_;
    boost::asio::steady_timer sample_timer_;
};

}  // namespace tavlo::server
