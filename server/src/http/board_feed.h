// What the web page and /metrics know of the board: polled state, change events, the last 10 minutes of samples.
#pragma once

#include "board_access.h"

#include "tavlo_common/board.h"
#include "tavlo_common/error.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavlo::web {

using Clock = std::chrono::steady_clock;

// One housekeeping reading for the plots: t is this computer's time (Unix seconds).
struct Sample {
    double t = 0;
    double uptime_s = 0;
    std::optional<double> drift_ppm;
    common::Housekeeping housekeeping;
};
nlohmann::ordered_json sample_json(const Sample &s);

// Everything known of the board at the last read; every part keeps the time it was read.
struct BoardState {
    bool up = false;                     // the last read of any part succeeded
    std::optional<common::Error> error;  // why it did not
    std::optional<common::Identity> identity;
    std::optional<common::Capabilities> capabilities;
    std::vector<common::ChannelReading> channels;  // analog, power, digital
    std::optional<Sample> sample;
    Clock::time_point outputs_at{}, sample_at{};
    // The server's protection (watchdog, trips) as /api/board shows it; null when the server has none.
    nlohmann::ordered_json protection;
};

// The /api/board document: `tavlo --json get` for every kind plus identity, capabilities, housekeeping and
// uptime_s as `tavlo --json info` has them. Needs every part to have been read.
nlohmann::ordered_json board_document(uint8_t slot, const BoardState &state);

// Polls the board on the event loop's thread through the server's board access, so its exchanges queue with
// the SCPI clients' ones. Housekeeping and uptime are read once a second whether or not anyone watches (the
// plots of a page opened later show the last 10 minutes); the outputs are polled only while somebody watches.
class BoardFeed {
public:
    // How often the outputs are polled while somebody watches, at the least: a change made by another program
    // shows after half of it on average. A slow bus stretches it so polling keeps to a third of the bus's time.
    static constexpr std::chrono::milliseconds kPollInterval{40};
    static constexpr std::chrono::seconds kSampleInterval{1};
    static constexpr std::chrono::seconds kHistory{600};

    struct Listener {
        std::function<void(const nlohmann::ordered_json &board)> changed;  // outputs, identity or slot changed
        std::function<void(const nlohmann::ordered_json &error)> failed;   // the board stopped answering
        std::function<void(const Sample &)> sampled;
    };

    BoardFeed(boost::asio::io_context &io, server::BoardAccess &board, uint8_t slot, Listener listener);

    void start();
    void stop();
    // Polls the outputs while true (somebody watches).
    void set_watching(bool watching);
    // Polls the outputs at once, then keeps the usual pace.
    void poll_now();
    // Polls the outputs as soon as the loop is free (after a write by any client); several calls, one poll.
    void poll_soon();
    // The outputs read so far are out of date (a client wrote): the next refresh reads them.
    void mark_stale() { state_.outputs_at = Clock::time_point{}; }

    uint8_t slot() const { return slot_; }
    const BoardState &state() const { return state_; }
    const std::deque<Sample> &history() const { return history_; }

    // Reads whatever part is older than max_age and returns the state; a failure is kept in the state
    // (up false, error set), never thrown. /api/board and /metrics ask for one at most 1 s old.
    const BoardState &refresh(Clock::duration max_age);

private:
    bool read_outputs();
    bool read_sample();
    void failed(const common::Error &e);
    void announce_if_changed();
    void schedule_poll(Clock::duration delay);
    void schedule_sample();

    server::BoardAccess &board_;
    uint8_t slot_;
    Listener listener_;
    BoardState state_;
    std::deque<Sample> history_;
    std::optional<common::DriftMeter> drift_;
    double last_uptime_ = -1;
    std::string announced_;  // the outputs part as last announced
    std::string announced_error_;
    bool watching_ = false;
    bool running_ = false;
    bool poll_posted_ = false;
    Clock::duration last_poll_cost_{};
    // Timer handlers may run after the feed is gone (cancelled ones still run): they look here first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    boost::asio::steady_timer poll_timer_;
    boost::asio::steady_timer sample_timer_;
};

}  // namespace tavlo::web
