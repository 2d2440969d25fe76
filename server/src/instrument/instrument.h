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
#include "instrument/scheduler.h"
#include "protection/protection.h"
#include "sequence/sequencer.h"

#include "tavlo_common/quantities.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

    // Changes the board in slot: fn's exchanges write it. Refused before fn runs; afterwards, when the board
    // answered in slot, the safe state covers that slot.
    template <class F> decltype(auto) apply(const Client &client, uint8_t slot, Change change, const char *name,
                                            F &&fn) {
        check_change(client, change);
        struct Note {
            Instrument &instrument;
            uint8_t slot;
            int unwinding = std::uncaught_exceptions();
            ~Note() { instrument.note_slot(slot, std::uncaught_exceptions() > unwinding); }
        } note{*this, slot};
        return board_.write(name, std::forward<F>(fn));
    }

    // Every output of slot off, in the safe order (*RST): allowed whoever holds the lock. Throws common::Error
    // naming every failed call.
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

    // Throws Refused when client may not make change now: apply() and the calls above ask it themselves; a
    // front end may ask before it reads a request (SwitchOff: whether client may change anything at all).
    void check_change(const Client &client, Change change) const;

private:
    // After a write to slot (failed: it threw).
    void note_slot(uint8_t slot, bool failed);

    BoardAccess board_;
    bool read_only_;
    DeviceLock lock_;
    Protection protection_;
    Monitor monitor_;
    Scheduler turns_;
    std::unique_ptr<Sequencer> sequencer_;  // last: it listens to the protection and takes turns
};

}  // namespace tavlo::server
