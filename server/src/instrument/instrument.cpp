// The rules that guard the board, for every front end alike.
#include "instrument/instrument.h"

#include "tavlo_common/board.h"

namespace tavlo::server {

Instrument::Instrument(boost::asio::io_context &io, uint8_t default_slot, bool read_only)
    : board_(default_slot),
      read_only_(read_only),
      protection_(io, board_),
      monitor_(io, board_, default_slot),
      turns_(io),
      sequencer_(std::make_unique<Sequencer>(io, *this)) {}

void Instrument::heard(const Client &client) {
    if (lock_.held_against(client.link)) return;
    protection_.restart_watchdog();
}

Instrument::Change Instrument::change_of(const common::Quantity &q, double value) {
    if (q.unit != common::Unit::State) return Change::Settings;
    return value != 0 ? Change::SwitchOn : Change::SwitchOff;
}

void Instrument::check_change(const Client &client, Change change) const {
    if (read_only_) throw Refused(Refused::Why::ReadOnly, "the server is read-only");
    // A lock guards a client's settings from others' changes, not the board from being made safe.
    if (change != Change::SwitchOff && lock_.held_against(client.link))
        throw Refused(Refused::Why::Locked, lock_.refusal());
    if (change == Change::SwitchOn)
        if (auto why = protection_.switch_on_refusal()) throw Refused(Refused::Why::Tripped, *why);
}

void Instrument::note_slot(uint8_t slot, bool failed) {
    if (protection_.covers(slot)) return;
    // A write that went through had a board answering; one that failed joins only where a board answers, so
    // no client can fill the trip's switch-off with empty slots.
    bool answered = !failed;
    if (!answered) {
        try {
            answered = board_.read("board_present", [&] { return common::board_present(slot); });
        } catch (...) {
            answered = false;  // runs while a failure unwinds: that failure is the one reported
        }
    }
    if (answered) protection_.add_slot(slot);
}

void Instrument::off(const Client &client, uint8_t slot) {
    apply(client, slot, Change::SwitchOff, "all_off",
          [&] { common::all_off(slot, common::read_capabilities(slot)); });
}

bool Instrument::lock(const Client &client) { return lock_.acquire(client.link, client.address); }

bool Instrument::unlock(const Client &client) { return lock_.release(client.link); }

void Instrument::set_watchdog(const Client &client, bool on) {
    check_change(client, Change::Settings);
    if (auto why = protection_.loosening_watchdog(on, protection_.watchdog_delay()))
        throw Refused(Refused::Why::Administered, *why);
    protection_.set_watchdog(on);
}

void Instrument::set_watchdog_delay(const Client &client, double seconds) {
    check_change(client, Change::Settings);
    if (auto why = protection_.loosening_watchdog(true, seconds)) throw Refused(Refused::Why::Administered, *why);
    protection_.set_watchdog_delay(seconds);
}

void Instrument::set_temperature_limit(const Client &client, std::optional<double> celsius) {
    check_change(client, Change::Settings);
    if (auto why = protection_.loosening_temperature(celsius)) throw Refused(Refused::Why::Administered, *why);
    protection_.set_temperature_limit(celsius);
}

void Instrument::clear_trip(const Client &client) {
    check_change(client, Change::Settings);
    protection_.clear();
}

}  // namespace tavlo::server
