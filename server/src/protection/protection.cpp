// The watchdog and over-temperature trips: Asio timers on the server's one loop, the safe state through the
// shared layer's turn-off rule.
#include "protection/protection.h"
#include "log/log.h"

#include "tavlo_common/board.h"
#include "tavlo_common/text.h"

#include <cstdio>

namespace tavlo::server {

namespace {

void log(const std::string &text) { log_safety("protection: " + text); }

using common::number;

std::string celsius(double v) { return common::fixed(v, 2) + " C"; }

}  // namespace

const char *cause_name(TripCause cause) {
    switch (cause) {
    case TripCause::Watchdog: return "WDOG";
    case TripCause::Temperature: return "TEMP";
    case TripCause::None: break;
    }
    return "NONE";
}

Protection::Protection(boost::asio::io_context &io, BoardAccess &board)
    : board_(board), watchdog_timer_(io), temperature_timer_(io) {
    slots_.insert(board.default_slot());
    board_.set_protection(this);
}

Protection::~Protection() { board_.set_protection(nullptr); }

void Protection::client_command() {
    if (watchdog_on_ && !tripped()) deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay_);
}

void Protection::set_watchdog(bool on) {
    if (on == watchdog_on_) return;
    watchdog_on_ = on;
    if (on) {
        client_command();
        arm_watchdog();
    } else {
        watchdog_timer_.cancel();
    }
    changed();
}

void Protection::set_watchdog_delay(double seconds) {
    delay_ = std::chrono::duration<double>(seconds);
    changed();
    if (!watchdog_on_) return;
    client_command();
    arm_watchdog();  // a shorter delay must not wait for the longer one's timer
}

std::optional<double> Protection::watchdog_seconds_left() const {
    if (!watchdog_on_) return std::nullopt;
    if (tripped()) return 0.0;
    double left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
    return left > 0 ? left : 0.0;
}

void Protection::arm_watchdog() {
    if (!watchdog_on_ || tripped()) return;
    watchdog_timer_.expires_at(deadline_);
    watchdog_timer_.async_wait([this](const boost::system::error_code &ec) { on_watchdog(ec); });
}

// Commands only move the deadline; the timer, when it fires, waits on for a deadline that moved.
void Protection::on_watchdog(const boost::system::error_code &ec) {
    if (ec || !watchdog_on_ || tripped()) return;
    if (Clock::now() < deadline_) return arm_watchdog();
    trip(TripCause::Watchdog, "no command from any client for " + number(delay_.count()) + " s");
}

void Protection::set_temperature_limit(std::optional<double> celsius_level) {
    if (celsius_level) {
        common::Housekeeping hk =
            board_.read("read_housekeeping", [&] { return common::read_housekeeping(board_.default_slot()); });
        if (!hk.temperature_c) throw common::Error(common::Fault::Refused, "the board has no temperature reading");
    }
    bool was_on = limit_.has_value();
    limit_ = celsius_level;
    if (limit_ && !was_on) {
        temperature_failing_ = false;
        schedule_temperature();
    } else if (!limit_) {
        temperature_timer_.cancel();
    }
    changed();
}

void Protection::schedule_temperature() {
    temperature_timer_.expires_after(kTemperaturePoll);
    temperature_timer_.async_wait([this](const boost::system::error_code &ec) {
        if (ec || !limit_) return;
        poll_temperature();
        schedule_temperature();
    });
}

void Protection::poll_temperature() {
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
    if (t && *t > *limit_) trip(TripCause::Temperature, "board at " + celsius(*t) + ", above " + celsius(*limit_));
}

void Protection::trip(TripCause cause, const std::string &why) {
    if (tripped()) return;
    cause_ = cause;
    watchdog_timer_.cancel();
    std::string done;
    size_t failures = 0;
    for (uint8_t slot : slots_) {
        common::OffReport report = board_.write("safe_state", [&] { return common::safe_state(slot); });
        std::string slot_text = "slot " + std::to_string(slot);
        done +=
            (done.empty() ? "" : "; ") + slot_text + ": " + std::to_string(report.switched_off.size()) + " outputs off";
        for (size_t i = 0; i < report.failures.size(); ++i) {
            std::string what = i < report.failed_what.size() ? report.failed_what[i] + ": " : "";
            log(slot_text + ": " + what + report.failures[i].text());
        }
        if (!report.ok()) done += ", " + report.failure_text();
        failures += report.failures.size();
    }
    trip_text_ = std::string("protection tripped, ") + cause_name(cause) + ": " + why + "; safe state: " + done;
    log("tripped (" + std::string(cause_name(cause)) + ": " + why + "); safe state: " + done +
        (failures ? "" : "; every output off"));
    uint16_t bits = questionable_condition();
    auto listeners = listeners_;  // a listener may unsubscribe
    for (auto &[id, listener] : listeners) listener(kTripCode, trip_text_, bits);
}

uint16_t Protection::questionable_condition() const {
    switch (cause_) {
    case TripCause::Watchdog: return kQuesWatchdog;
    case TripCause::Temperature: return kQuesTemperature;
    case TripCause::None: break;
    }
    return 0;
}

void Protection::clear() {
    if (!tripped()) return;
    log(std::string("trip cleared (was ") + cause_name(cause_) + ")");
    cause_ = TripCause::None;
    if (watchdog_on_) {
        client_command();
        arm_watchdog();
    }
    changed();
}

std::optional<std::string> Protection::switch_on_refusal() const {
    if (!tripped()) return std::nullopt;
    return std::string("output protection tripped (") + cause_name(cause_) +
           "): nothing is switched on until OUTPut:PROTection:CLEar";
}

size_t Protection::subscribe(TripListener listener) {
    size_t id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void Protection::unsubscribe(size_t id) { listeners_.erase(id); }

nlohmann::ordered_json Protection::json() const {
    using nlohmann::ordered_json;
    std::optional<double> left = watchdog_seconds_left();
    return {{"watchdog",
             {{"on", watchdog_on_},
              {"delay_s", delay_.count()},
              {"seconds_left", left ? ordered_json(*left) : ordered_json(nullptr)}}},
            {"temperature_limit_c", limit_ ? ordered_json(*limit_) : ordered_json(nullptr)},
            {"tripped", tripped()},
            {"cause", cause_name(cause_)},
            {"message", tripped() ? ordered_json(trip_text_) : ordered_json(nullptr)}};
}

}  // namespace tavlo::server
