// The server's output protection: a communications watchdog and an
// over-temperature level that put the board in the safe state and latch a
// trip. Both settings belong to the server, not to a connection.
#pragma once

#include "board_access.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tavlo::server {

enum class TripCause { None, Watchdog, Temperature };
// "NONE", "WDOG", "TEMP": the SCPI answer and the JSON and metrics label.
const char *cause_name(TripCause cause);

class Protection {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double kDefaultDelay = 60, kMinDelay = 1, kMaxDelay = 3600;  // seconds
    static constexpr double kMinTemperature = 0, kMaxTemperature = 125;           // degrees Celsius
    // Device-specific errors: the one every session gets at a trip, and a switch-on refused while tripped.
    static constexpr int kTripCode = 100;
    static constexpr int kRefusedCode = 101;
    // Bits of the QUEStionable status register.
    static constexpr uint16_t kQuesTemperature = 1u << 4, kQuesWatchdog = 1u << 9;
    // How often the temperature is read while a level is set.
    static constexpr std::chrono::milliseconds kTemperaturePoll{500};

    // Registers itself with board (board.protection()), which must outlive it; its timers run on io.
    Protection(boost::asio::io_context &io, BoardAccess &board);
    ~Protection();
    Protection(const Protection &) = delete;
    Protection &operator=(const Protection &) = delete;

    // Every command from any client (a SCPI line, a VXI-11 call, a web page write) calls this: it restarts
    // the watchdog.
    void client_command();

    void set_watchdog(bool on);
    bool watchdog_on() const { return watchdog_on_; }
    // seconds within kMinDelay..kMaxDelay (the caller checks); restarts a running watchdog.
    void set_watchdog_delay(double seconds);
    double watchdog_delay() const { return delay_.count(); }
    // Seconds until the watchdog trips; nullopt while it is off, 0 once tripped.
    std::optional<double> watchdog_seconds_left() const;

    // A level in kMinTemperature..kMaxTemperature (the caller checks) or nullopt for off. Reads the board's
    // temperature first: throws common::Error(Refused) when the board has none, or the failed call's Error.
    void set_temperature_limit(std::optional<double> celsius);
    std::optional<double> temperature_limit() const { return limit_; }

    bool tripped() const { return cause_ != TripCause::None; }
    TripCause cause() const { return cause_; }
    // What the last trip did, as its error text ("" before any).
    const std::string &trip_text() const { return trip_text_; }
    // The QUEStionable condition: the latched trip's bit.
    uint16_t questionable_condition() const;
    // Unlatches a trip; a running watchdog starts its delay again.
    void clear();

    // Why switching an output on is refused now (the text of kRefusedCode), or nullopt when it is allowed.
    std::optional<std::string> switch_on_refusal() const;
    // A slot a client writes to: the safe state covers it from now on (the server's own slot always).
    void note_slot(uint8_t slot) {
        if (slots_.insert(slot).second && on_settings_) on_settings_();
    }
    const std::set<uint8_t> &slots() const { return slots_; }

    // Called at each trip with the error for every session's queue and the QUEStionable bits it sets.
    using TripListener = std::function<void(int code, const std::string &text, uint16_t questionable)>;
    size_t subscribe(TripListener listener);
    void unsubscribe(size_t id);

    // The /api/board "protection" object.
    nlohmann::ordered_json json() const;

    // Called after a setting changes or a trip is cleared (a trip itself is a board write, heard through
    // BoardAccess::on_write), so that the web page shows it at once. Like on_write, it must not call the
    // board itself, only arrange to.
    void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }
    // Called after a setting changes or the safe state covers a new slot: the state file keeps them.
    void on_settings(std::function<void()> fn) { on_settings_ = std::move(fn); }

private:
    void trip(TripCause cause, const std::string &why);
    void arm_watchdog();
    void on_watchdog(const boost::system::error_code &ec);
    void poll_temperature();
    void schedule_temperature();
    void changed() const {
        if (on_change_) on_change_();
        if (on_settings_) on_settings_();
    }

    BoardAccess &board_;
    bool watchdog_on_ = false;
    std::chrono::duration<double> delay_{kDefaultDelay};
    Clock::time_point deadline_{};
    std::optional<double> limit_;
    TripCause cause_ = TripCause::None;
    std::string trip_text_;
    std::set<uint8_t> slots_;
    std::map<size_t, TripListener> listeners_;
    size_t next_listener_ = 1;
    std::function<void()> on_change_, on_settings_;
    bool temperature_failing_ = false;
    boost::asio::steady_timer watchdog_timer_;
    boost::asio::steady_timer temperature_timer_;
};

}  // namespace tavlo::server
