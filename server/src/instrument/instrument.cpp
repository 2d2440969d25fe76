// The rules that guard the board, for every front end alike.
#include "instrument/instrument.h"

#include "tavlo_common/board.h"

namespace tavlo::server {

// Members are built in their declaration order, not this list's: board_ and protection_ exist
// before ramps_ and sequencer_, which get *this and reach them through it.
Instrument::Instrument(boost::asio::io_context &io, uint8_t default_slot, bool read_only)
    : board_(default_slot),
      read_only_(read_only),
      protection_(io, board_),
      monitor_(io, board_, default_slot),
      turns_(io),
      ramps_(io, *this),
      sequencer_(std::make_unique<Sequencer>(io, *this)) {}

void Instrument::heard(const Client &client) {
    // A command from a client the lock is held against changes nothing, not even the watchdog's
    // timer.
    if (lock_.held_against(client.link)) return;
    protection_.restart_watchdog();
}

Instrument::Change Instrument::change_of(const common::Quantity &q, double value) {
    if (q.unit != common::Unit::State) return Change::Settings;
    return value != 0 ? Change::SwitchOn : Change::SwitchOff;
}

// Example: one output off plus a current limit gives any=true, on=false, only_off=false, so
// Settings. An empty plan leaves any false and is Settings too, so it stays guarded by the lock.
Instrument::Change Instrument::change_of(const std::vector<common::ChannelSettings> &plan) {
    bool any = false, on = false, only_off = true;
    for (const common::ChannelSettings &c : plan)
        for (const common::Setting &s : c.settings) {
            any = true;
            Change change = change_of(*s.quantity, s.value);
            on = on || change == Change::SwitchOn;
            only_off = only_off && change == Change::SwitchOff;
        }
    // Switching on wins over everything mixed in with it, so a plan that turns one output on and
    // another off still meets the trip check.
    if (on) return Change::SwitchOn;
    return any && only_off ? Change::SwitchOff : Change::Settings;
}

// --read-only refuses even a switch-off. The lock is skipped only for SwitchOff, and a latched
// trip is checked only for SwitchOn.
void Instrument::check_change(const Client &client, Change change) const {
    if (read_only_) throw Refused(Refused::Why::ReadOnly, "the server is read-only");
    // A lock guards a client's settings from others' changes, not the board from being made safe.
    if (change != Change::SwitchOff && lock_.held_against(client.link))
        throw Refused(Refused::Why::Locked, lock_.refusal());
    if (change == Change::SwitchOn)
        if (auto why = protection_.switch_on_refusal()) throw Refused(Refused::Why::Tripped, *why);
}

void Instrument::note_slot(uint8_t slot, bool failed) {
    // A slot already covered needs no board read, whatever the write's outcome.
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

// The switch-off goes through apply() as SwitchOff, so another client's lock does not refuse it
// but --read-only does. Ramps stop before the write.
void Instrument::off(const Client &client, uint8_t slot) {
    ramps_.stop(slot);
    apply(client, slot, Change::SwitchOff, "all_off",
          [&] { common::all_off(slot, common::read_capabilities(slot)); });
}

bool Instrument::lock(const Client &client) {
    // Taken before acquire(): a holder taking the lock again gets true without a second journal
    // entry.
    bool had = lock_.held() && lock_.holder() == client.link;
    if (!lock_.acquire(client.link, client.address)) return false;
    if (had) return true;
    journal::Entry e;
    e.event = "lock";
    journal_event(&client, std::move(e));
    return true;
}

bool Instrument::unlock(const Client &client) {
    // A client that did not hold the lock journals nothing.
    if (!lock_.release(client.link)) return false;
    journal::Entry e;
    e.event = "unlock";
    journal_event(&client, std::move(e));
    return true;
}

void Instrument::set_watchdog(const Client &client, bool on) {
    check_change(client, Change::Settings);
    // The watchdog's state is checked with the delay it has now, and journaled as 1 or 0 only when
    // it flips.
    if (auto why = protection_.loosening_watchdog(on, protection_.watchdog_delay()))
        throw Refused(Refused::Why::Administered, *why);
    bool was = protection_.watchdog_on();
    protection_.set_watchdog(on);
    if (was != on) journal_setting(client, "watchdog", was ? 1 : 0, on ? 1 : 0);
}

void Instrument::set_watchdog_delay(const Client &client, double seconds) {
    check_change(client, Change::Settings);
    // The new delay is judged as if the watchdog were on, so a delay is refused even while the
    // watchdog is off.
    if (auto why = protection_.loosening_watchdog(true, seconds)) throw Refused(Refused::Why::Administered, *why);
    double was = protection_.watchdog_delay();
    protection_.set_watchdog_delay(seconds);
    if (was != seconds) journal_setting(client, "watchdog_delay", was, seconds);
}

void Instrument::set_temperature_limit(const Client &client, std::optional<double> celsius) {
    check_change(client, Change::Settings);
    if (auto why = protection_.loosening_temperature(celsius)) throw Refused(Refused::Why::Administered, *why);
    std::optional<double> was = protection_.temperature_limit();
    protection_.set_temperature_limit(celsius);
    // Optionals compare unequal when only one holds a value, so removing or adding a limit is
    // journaled.
    if (was != celsius) journal_setting(client, "temperature_limit", was, celsius);
}

void Instrument::clear_trip(const Client &client) {
    check_change(client, Change::Settings);
    // With no trip latched, nothing is cleared and nothing is journaled, but the lock and
    // --read-only still refuse first.
    if (!protection_.tripped()) return;
    // Read before clear(), so the entry names the trip that was latched.
    std::string was = cause_name(protection_.cause());
    protection_.clear();
    journal::Entry e;
    e.event = "clear";
    e.detail = "trip cleared (was " + was + ")";
    journal_event(&client, std::move(e));
}

const common::ChannelNames &Instrument::names() {
    // A static empty list, so the returned reference stays valid without a keeper.
    static const common::ChannelNames none;
    return names_ ? names_->list() : none;
}

void Instrument::check_names() {
    if (!names_) return;
    names_->list();  // read again first when the file changed
    if (names_->problem()) throw *names_->problem();
}

void Instrument::name_channel(const Client &client, uint8_t slot, common::Kind kind, unsigned channel,
                              std::string_view name) {
    check_change(client, Change::Settings);
    if (!names_) throw common::Error(common::Fault::Failed, "this server keeps no channel names");
    // An empty name skips the rules check, since it means removal. The channel is checked against
    // capabilities read from the board in slot now.
    if (!name.empty()) common::check_name(name, "");
    common::check_channels(kind, {channel},
                           board_.read("read_capabilities", [&] { return common::read_capabilities(slot); }));
    names_->set(kind, channel, name);
    if (names_changed_) names_changed_();
}

}  // namespace tavlo::server
