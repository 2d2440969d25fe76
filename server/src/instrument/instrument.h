// The instrument every front end of tavlo-scpid calls (raw SCPI, VXI-11, the web page): reads, changes,
// switching off, the device lock and the protection settings, each with the client that asks. The rules that
// guard the board live here alone: --read-only, the lock, a latched trip, the slots the safe state covers, and
// whose commands restart the watchdog. Front ends translate their protocol to these calls and the Refused
// answers back to theirs.
#pragma once

#include "board_access.h"
#include "device_lock.h"
#include "instrument/client.h"
#include "instrument/monitor.h"
#include "instrument/names_keeper.h"
#include "instrument/ramps.h"
#include "instrument/scheduler.h"
#include "journal/journal.h"
#include "protection/protection.h"
#include "state/setups.h"
#include "sequence/sequencer.h"

#include "tavlo_common/quantities.h"
#include "tavlo_common/write_watch.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavlo::server {

// A request the instrument does not carry out; nothing was sent to the board.
class Refused : public std::runtime_error {
public:
    enum class Why {
        ReadOnly,      // the server runs with --read-only
        Locked,        // another client holds the device lock
        Tripped,       // a protection trip is latched: nothing is switched on
        Administered,  // a protection setting looser than the administrator's
    };
    Refused(Why why, const std::string &text) : std::runtime_error(text), why_(why) {}
    Why why() const { return why_; }

private:
    Why why_;
};

class Instrument {
public:
    // The board in default_slot (the one of --slot), on io's thread.
    Instrument(boost::asio::io_context &io, uint8_t default_slot, bool read_only);
    ~Instrument();
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;

    uint8_t default_slot() const { return board_.default_slot(); }
    bool read_only() const { return read_only_; }
    BoardAccess &board() { return board_; }
    const BoardAccess &board() const { return board_; }
    // Its state and events; its settings change only through the calls below.
    const Protection &protection() const { return protection_; }
    Protection &protection_events() { return protection_; }
    // For the server's own life (the state file re-arms and keeps the settings, the safe state at exit), never
    // a front end's: clients change protection through the calls below.
    Protection &protection_of_server() { return protection_; }
    const DeviceLock &lock_state() const { return lock_; }
    // The board's state between commands, for whoever watches it (the web page, /metrics).
    Monitor &monitor() { return monitor_; }
    // Where every front end's clients take turns, one command (or web request) each.
    Scheduler &turns() { return turns_; }
    // Slew rates and the ramps they make: every change of setpoints for a client goes through ramps().apply().
    Ramps &ramps() { return ramps_; }
    const Ramps &ramps() const { return ramps_; }
    // The saved setups (*SAV, *RCL): in memory unless the server keeps them in its state directory.
    Setups &setups() { return setups_; }
    // The lists and the trigger system: a running sequence is a client of this instrument like any other.
    Sequencer &sequencer() { return *sequencer_; }
    const Sequencer &sequencer() const { return *sequencer_; }

    // A command arrived from client (any command, a query too): it restarts the watchdog, unless another
    // client holds the lock (the holder is the controller; a monitor polling *IDN? must not keep a dead
    // controller's outputs on).
    void heard(const Client &client);

    // Reads the board: fn's exchanges only read it.
    template <class F> decltype(auto) read(const char *name, F &&fn) {
        return board_.read(name, std::forward<F>(fn));
    }

    // What a change does to the outputs, which decides the rules that guard it.
    enum class Change {
        Settings,   // setpoints and limits: guarded by the lock
        SwitchOn,   // an output on: guarded by the lock and a latched trip
        SwitchOff,  // outputs off only: allowed whoever holds the lock
    };
    // The change a setting of quantity q to value makes.
    static Change change_of(const common::Quantity &q, double value);
    // The change a plan makes: switching on anywhere is SwitchOn, nothing but switching off is SwitchOff,
    // anything else Settings.
    static Change change_of(const std::vector<common::ChannelSettings> &plan);

    // Changes the board in slot: fn's exchanges write it. Refused before fn runs; afterwards, when the board
    // answered in slot, the safe state covers that slot.
    template <class F> decltype(auto) apply(const Client &client, uint8_t slot, Change change, const char *name,
                                            F &&fn) {
        check_change(client, change);
        struct Note {
            Instrument &instrument;
            uint8_t slot;
            const Client *acting;  // the journal names whoever's change this is
            int unwinding = std::uncaught_exceptions();
            ~Note() {
                instrument.acting_ = acting;
                instrument.note_slot(slot, std::uncaught_exceptions() > unwinding);
            }
        } note{*this, slot, std::exchange(acting_, &client)};
        return board_.write(name, std::forward<F>(fn));
    }

    // Every output of slot off, in the safe order (*RST), its ramps stopped: allowed whoever holds the lock.
    // Throws common::Error naming every failed call.
    void off(const Client &client, uint8_t slot);

    // The device lock: take it (false while another holds it; only a VXI-11 link can), give it up (false when
    // client did not hold it). gone() gives up whatever a closing client held.
    bool lock(const Client &client);
    bool unlock(const Client &client);
    bool locked_against(const Client &client) const { return lock_.held_against(client.link); }

    // Protection settings: guarded by the lock, and never looser than the administrator's.
    void set_watchdog(const Client &client, bool on);
    void set_watchdog_delay(const Client &client, double seconds);
    void set_temperature_limit(const Client &client, std::optional<double> celsius);
    void clear_trip(const Client &client);
    // The administrator's settings (the command line, kept settings at start).
    void administer(const AdministeredProtection &settings) { protection_.administer(settings); }

    // The lab's channel names, one list for every client: kept in the names file at path (read now; a bad file
    // is the keeper's problem(), the board served all the same). Without it the server knows no names.
    void keep_names(std::string path) { names_.emplace(std::move(path)); }
    const NamesKeeper *names_keeper() const { return names_ ? &*names_ : nullptr; }
    // The names as last read (a file broken since keeps the last good list).
    const common::ChannelNames &names();
    // Names a channel of the board in slot (an empty name removes its name): a change like a setting (refused
    // read-only or locked), a channel the board lacks refused (common::Error), as is a name breaking the rules
    // or a names file that no longer reads.
    void name_channel(const Client &client, uint8_t slot, common::Kind kind, unsigned channel, std::string_view name);
    // Throws common::Error with the names file's problem, when it has one (read again first when it changed).
    void check_names();
    // Called after a client named a channel (the web page shows the names at once).
    void on_names_change(std::function<void()> fn) { names_changed_ = std::move(fn); }
    // The journal of every change, trip, clear, protection and lock change (none without --state-dir): kept
    // here, so that no front end writes it; front ends read it (journal()->query).
    void keep_journal(std::unique_ptr<Journal> journal);
    Journal *journal() { return journal_.get(); }
    // A page of it, with everything journaled before this call (waited for at most a second). Throws
    // common::Error when none is kept or the file cannot be read.
    journal::Page journal_page(const journal::Filter &filter);
    // The server's own doings: started, stopping ("exit"), with words.
    void journal_server(const std::string &event, const std::string &detail);

    // Throws Refused when client may not make change now: apply() and the calls above ask it themselves; a
    // front end may ask before it reads a request (SwitchOff: whether client may change anything at all).
    void check_change(const Client &client, Change change) const;

private:
    // After a write to slot (failed: it threw).
    void note_slot(uint8_t slot, bool failed);
    // Journal entries (instrument_journal.cpp).
    void journal_write(const common::watch::Written &w);
    void journal_event(const Client *client, journal::Entry e);
    void journal_setting(const Client &client, const char *quantity, std::optional<double> before,
                         std::optional<double> after);

    BoardAccess board_;
    bool read_only_;
    DeviceLock lock_;
    Protection protection_;
    Monitor monitor_;
    Scheduler turns_;
    std::optional<NamesKeeper> names_;
    std::function<void()> names_changed_;
    Setups setups_;
    Ramps ramps_;  // last: it listens to the protection and takes turns
    const Client *acting_ = nullptr;  // whose apply() runs now
    std::unique_ptr<Journal> journal_;
    Protection::Subscription journal_trips_;
    std::unique_ptr<Sequencer> sequencer_;  // last: it listens to the protection and takes turns
};

}  // namespace tavlo::server
