// The watchdog and over-temperature trips: Asio timers on the server's one loop, the safe state through the
// shared layer's turn-off rule.
#include "protection/protection.h"
#include "log/log.h"

#include "tavlo_common/board.h"
#include "tavlo_common/text.h"

#include <cstdio>

namespace tavlo::server {

namespace {

// Every protection message goes through the safety log with a "protection: " prefix, so its lines
// can be told apart from other safety messages.
void log(const std::string &text) { log_safety("protection: " + text); }

using common::number;

// Formats a temperature with two decimals, for example 71.5 becomes "71.50 C".
std::string celsius(double v) { return common::fixed(v, 2) + " C"; }

}  // namespace

const char *cause_name(TripCause cause) {
    switch (cause) {
    case TripCause::Watchdog: return "WDOG";
    case TripCause::Temperature: return "TEMP";
    case TripCause::None: break;
    }
    // Reached only for TripCause::None, or for a value outside the enum's three cases.
    return "NONE";
}

Protection::Protection(boost::asio::io_context &io, BoardAccess &board)
    : board_(board), watchdog_timer_(io), temperature_timer_(io) {
    // The server's own slot is covered from the start, so a trip switches it off even before any
    // client writes to another slot.
    slots_.insert(board.default_slot());
}

void Protection::restart_watchdog() {
    // Only moves the deadline and leaves the pending timer as it is. While the watchdog is off or
    // latched, the old deadline stays; clear() sets a fresh one before re-arming.
    if (watchdog_on_ && !tripped()) deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay_);
}

void Protection::set_watchdog(bool on) {
    // Setting the state it already has does nothing and raises no event.
    if (on == watchdog_on_) return;
    watchdog_on_ = on;
    if (on) {
        restart_watchdog();
        arm_watchdog();
    } else {
        watchdog_timer_.cancel();
    }
    raise(Event::SettingsChanged);
}

void Protection::set_watchdog_delay(double seconds) {
    delay_ = std::chrono::duration<double>(seconds);
    if (watchdog_on_) {
        restart_watchdog();
        arm_watchdog();  // a shorter delay must not wait for the longer one's timer
    }
    raise(Event::SettingsChanged);
}

std::optional<double> Protection::watchdog_seconds_left() const {
    if (!watchdog_on_) return std::nullopt;
    if (tripped()) return 0.0;
    // Converts the clock's ticks to fractional seconds.
    double left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
    // A deadline can pass before the timer's handler runs, so a negative remainder is shown as 0.
    return left > 0 ? left : 0.0;
}

void Protection::arm_watchdog() {
    if (!watchdog_on_ || tripped()) return;
    // Setting a new expiry cancels a wait that is still pending. The old handler then gets
    // operation_aborted and returns, so only one wait is ever live.
    watchdog_timer_.expires_at(deadline_);
    watchdog_timer_.async_wait([this](const boost::system::error_code &ec) { on_watchdog(ec); });
}

// Commands only move the deadline; the timer, when it fires, waits on for a deadline that moved.
void Protection::on_watchdog(const boost::system::error_code &ec) {
    // A non-zero ec means a cancel or a re-arm; the newer wait, if there is one, takes over.
    if (ec || !watchdog_on_ || tripped()) return;
    // Example: with a 60 s delay and a command at t=30, the deadline moves to 90. The timer fires
    // at 60, finds now < 90, and waits again until 90.
    if (Clock::now() < deadline_) return arm_watchdog();
    trip(TripCause::Watchdog, "no command from any client for " + number(delay_.count()) + " s");
}

void Protection::set_temperature_limit(std::optional<double> celsius_level) {
    if (celsius_level) {
        common::Housekeeping hk =
            board_.read("read_housekeeping", [&] { return common::read_housekeeping(board_.default_slot()); });
        // The board is read first, so a level is never accepted on a board that cannot report its
        // temperature. If this throws, nothing has changed.
        if (!hk.temperature_c) throw common::Error(common::Fault::Refused, "the board has no temperature reading");
    }
    bool was_on = limit_.has_value();
    limit_ = celsius_level;
    // The poll chain starts only on the change from off to on. Changing a level that is already
    // set keeps the running chain, and the new limit_ applies at its next poll.
    if (limit_ && !was_on) {
        temperature_failing_ = false;
        schedule_temperature();
    } else if (!limit_) {
        temperature_timer_.cancel();
    }
    raise(Event::SettingsChanged);
}

void Protection::administer(const AdministeredProtection &settings) {
    if (settings.temperature) set_temperature_limit(settings.temperature);
    if (settings.watchdog_delay) {
        set_watchdog_delay(*settings.watchdog_delay);
        // The delay is set before switching on, so the first deadline already uses the
        // administrator's delay. If the watchdog was on already, set_watchdog returns early, but
        // set_watchdog_delay has restarted it.
        set_watchdog(true);
    }
    // Stored only after both settings are applied, so a throw from set_temperature_limit leaves
    // the earlier floor in place.
    administered_ = settings;
}

std::optional<std::string> Protection::loosening_watchdog(bool on, double delay) const {
    const std::optional<double> &most = administered_.watchdog_delay;
    // Example with an administered 600 s: on at 300 s passes, on at 900 s is refused, and
    // switching off is refused.
    if (!most || (on && delay <= *most)) return std::nullopt;
    return "the watchdog was set by the administrator (" + administered_.source +
           "): a client may shorten its delay, not switch it off or make it longer than " + number(*most) + " s";
}

std::optional<std::string> Protection::loosening_temperature(std::optional<double> celsius_level) const {
    const std::optional<double> &most = administered_.temperature;
    // A nullopt level means off, which is refused whenever an administered level exists. A level
    // equal to it passes.
    if (!most || (celsius_level && *celsius_level <= *most)) return std::nullopt;
    return "the over-temperature level was set by the administrator (" + administered_.source +
           "): a client may lower it, not switch it off or raise it above " + celsius(*most);
}

void Protection::schedule_temperature() {
    temperature_timer_.expires_after(kTemperaturePoll);
    temperature_timer_.async_wait([this](const boost::system::error_code &ec) {
        // A cancel, or a limit cleared before the wait ends, stops the chain.
        if (ec || !limit_) return;
        poll_temperature();
        schedule_temperature();
    });
}

void Protection::poll_temperature() {
    // While tripped, the polls are skipped but the chain goes on, so reading resumes after
    // clear().
    if (tripped()) return;
    std::optional<double> t;
    try {
        t = board_.read("read_housekeeping", [&] { return common::read_housekeeping(board_.default_slot()); })
                .temperature_c;
    } catch (const common::Error &e) {
        // A board that does not answer cannot be switched off either: said once, tried again at the next poll.
        if (!temperature_failing_) log("cannot read the temperature: " + std::string(e.what()));
        temperature_failing_ = true;
        return;
    }
    if (temperature_failing_) log("the temperature reads again");
    temperature_failing_ = false;
    // Trips only when the reading is strictly above the limit. A board that gives no temperature
    // value does not trip.
    if (t && *t > *limit_) trip(TripCause::Temperature, "board at " + celsius(*t) + ", above " + celsius(*limit_));
}

void Protection::trip(TripCause cause, const std::string &why) {
    // The trip latches: a second cause is ignored until clear().
    if (tripped()) return;
    cause_ = cause;
    watchdog_timer_.cancel();
    std::string done;
    size_t failures = 0;
    // The slots are visited in ascending order. Example of the summary: "slot 0: 3 outputs off;
    // slot 2: 1 outputs off".
    for (uint8_t slot : slots_) {
        common::OffReport report = board_.write("safe_state", [&] { return common::safe_state(slot); });
        std::string slot_text = "slot " + std::to_string(slot);
        done +=
            (done.empty() ? "" : "; ") + slot_text + ": " + std::to_string(report.switched_off.size()) + " outputs off";
        for (size_t i = 0; i < report.failures.size(); ++i) {
            // failed_what may be shorter than failures; failures beyond it are logged without a
            // prefix.
            std::string what = i < report.failed_what.size() ? report.failed_what[i] + ": " : "";
            log(slot_text + ": " + what + report.failures[i].text());
        }
        if (!report.ok()) done += ", " + report.failure_text();
        failures += report.failures.size();
    }
    trip_text_ = std::string("protection tripped, ") + cause_name(cause) + ": " + why + "; safe state: " + done;
    log("tripped (" + std::string(cause_name(cause)) + ": " + why + "); safe state: " + done +
        (failures ? "" : "; every output off"));
    raise(Event::Tripped);
}

void Protection::raise(Event event) {
    // Iterates over a copy, so a listener that resets its Subscription does not invalidate the
    // loop.
    Listeners listeners = *listeners_;  // a listener may unsubscribe
    for (auto &[id, listener] : listeners) listener(event);
}

void Protection::clear() {
    if (!tripped()) return;
    log(std::string("trip cleared (was ") + cause_name(cause_) + ")");
    cause_ = TripCause::None;
    // After the trip is cleared, a running watchdog gets a full delay counted from this moment.
    if (watchdog_on_) {
        restart_watchdog();
        arm_watchdog();
    }
    raise(Event::Cleared);
}

std::optional<std::string> Protection::switch_on_refusal() const {
    if (!tripped()) return std::nullopt;
    return std::string("output protection tripped (") + cause_name(cause_) +
           "): nothing is switched on until OUTPut:PROTection:CLEar";
}

Protection::Subscription Protection::subscribe(Listener listener) {
    // Ids start at 1 and grow with each call, so an erase from one Subscription cannot remove
    // another listener.
    size_t id = next_listener_++;
    // The Subscription keeps only a weak reference. If it is reset after the Protection is gone,
    // the map is no longer there and the erase is skipped.
    listeners_->emplace(id, std::move(listener));
    return Subscription(listeners_, id);
}

}  // namespace tavlo::server
