// The server's output protection: a communications watchdog and an
// over-temperature level that put the board in the safe state and latch a
// trip. Both settings belong to the server, not to a connection. Nothing
// here knows a protocol: trips, clears and changed settings go out as events
// to whoever listens (SCPI error queues, the web page, metrics).
#pragma once

#include "board_access.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tavlo::server {

enum class TripCause { None, Watchdog, Temperature };
// "NONE", "WDOG", "TEMP": how every front end names a cause.
const char *cause_name(TripCause cause);

// Settings an administrator gave (the command line, kept settings at start): clients may tighten them (a
// shorter delay, a lower level), never switch them off or loosen them.
struct AdministeredProtection {
    std::optional<double> watchdog_delay;  // seconds: the watchdog stays on, no longer than this
    std::optional<double> temperature;     // degrees Celsius: a level stays set, no higher than this
    std::string source;                    // who gave them, for refusals: "--watchdog 600", "the state file"
};

class Protection {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr double kDefaultDelay = 60, kMinDelay = 1, kMaxDelay = 3600;  // seconds
    static constexpr double kMinTemperature = 0, kMaxTemperature = 125;           // degrees Celsius
    // How often the temperature is read while a level is set.
    static constexpr std::chrono::milliseconds kTemperaturePoll{500};

    // board must outlive it; its timers run on io.
    Protection(boost::asio::io_context &io, BoardAccess &board);
    Protection(const Protection &) = delete;
    Protection &operator=(const Protection &) = delete;

    // A client's command: restarts the watchdog (whose command counts is the instrument's rule).
    void restart_watchdog();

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

    // Applies the administrator's settings (switching on what they name) and keeps them as the floor that
    // clients cannot go below. Throws as set_temperature_limit.
    void administer(const AdministeredProtection &settings);
    const AdministeredProtection &administered() const { return administered_; }
    // Why a client may not make these settings (the text of the refusal), or nullopt when they are as tight
    // as the administrator's or tighter.
    std::optional<std::string> loosening_watchdog(bool on, double delay) const;
    std::optional<std::string> loosening_temperature(std::optional<double> celsius) const;

    bool tripped() const { return cause_ != TripCause::None; }
    TripCause cause() const { return cause_; }
    // What the last trip did ("" before any).
    const std::string &trip_text() const { return trip_text_; }
    // Unlatches a trip; a running watchdog starts its delay again.
    void clear();

    // Why switching an output on is refused now, or nullopt when it is allowed.
    std::optional<std::string> switch_on_refusal() const;
    // A slot clients wrote to: the safe state covers it from now on (the server's own slot always).
    void add_slot(uint8_t slot) {
        if (slots_.insert(slot).second) raise(Event::SettingsChanged);
    }
    bool covers(uint8_t slot) const { return slots_.count(slot) != 0; }
    const std::set<uint8_t> &slots() const { return slots_; }

    enum class Event { Tripped, Cleared, SettingsChanged };
    // Runs on the loop's thread, after the change; it must not call the board itself, only arrange to.
    using Listener = std::function<void(Event event)>;
    using Listeners = std::map<size_t, Listener>;

    // A listener's place: it listens until this is destroyed or reset, which is safe after the protection
    // itself is gone (a client's session may outlive the server's instrument while the loop winds down).
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&) noexcept = default;
        Subscription &operator=(Subscription &&other) noexcept {
            reset();
            listeners_ = std::move(other.listeners_);
            id_ = other.id_;
            return *this;
        }
        ~Subscription() { reset(); }
        void reset() {
            if (auto listeners = listeners_.lock()) listeners->erase(id_);
            listeners_.reset();
        }

    private:
        friend class Protection;
        Subscription(std::weak_ptr<Listeners> listeners, size_t id) : listeners_(std::move(listeners)), id_(id) {}
        std::weak_ptr<Listeners> listeners_;
        size_t id_ = 0;
    };
    [[nodiscard]] Subscription subscribe(Listener listener);

private:
    void trip(TripCause cause, const std::string &why);
    void arm_watchdog();
    void on_watchdog(const boost::system::error_code &ec);
    void poll_temperature();
    void schedule_temperature();
    void raise(Event event);

    BoardAccess &board_;
    bool watchdog_on_ = false;
    std::chrono::duration<double> delay_{kDefaultDelay};
    Clock::time_point deadline_{};
    std::optional<double> limit_;
    AdministeredProtection administered_;
    TripCause cause_ = TripCause::None;
    std::string trip_text_;
    std::set<uint8_t> slots_;
    std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
    size_t next_listener_ = 1;
    bool temperature_failing_ = false;
    boost::asio::steady_timer watchdog_timer_;
    boost::asio::steady_timer temperature_timer_;
};

}  // namespace tavlo::server
