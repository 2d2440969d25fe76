// What the instrument writes to the journal: each output setting with whoever made it, trips and clears, the
// protection's settings, the lock, the server's start and exit.
#include "instrument/instrument.h"

#include "tavlo_common/board.h"
#include "tavlo_common/error.h"
#include "tavlo_common/quantities.h"

#include <unistd.h>

namespace tavlo::server {

Instrument::~Instrument() {
    // The watcher points here.
    if (journal_) common::watch::watch_writes({});
}

void Instrument::keep_journal(std::unique_ptr<Journal> journal) {
    journal_ = std::move(journal);
    if (!journal_) {
        common::watch::watch_writes({});
        journal_trips_.reset();
        return;
    }
    // What the outputs hold now, once, so that the first change of each says what it had before (a trip's
    // sweep reads nothing first). A board that does not answer leaves it unknown.
    try {
        uint8_t slot = default_slot();
        common::Capabilities caps = board_.read("read_capabilities", [&] { return common::read_capabilities(slot); });
        for (common::Kind kind : common::kKinds)
            board_.read("read_channels",
                        [&] { return common::read_channels(slot, kind, common::all_channels(kind, caps)); });
    } catch (const common::Error &) {
    }
    // The server is the bus's one writer: every setting of every client passes the shared layer here.
    common::watch::watch_writes([this](const common::watch::Written &w) { journal_write(w); });
    journal_trips_ = protection_.subscribe([this](Protection::Event event) {
        if (event != Protection::Event::Tripped) return;
        journal::Entry e;
        e.event = "trip";
        e.detail = protection_.trip_text();
        journal_event(nullptr, std::move(e));
    });
}

void Instrument::journal_server(const std::string &event, const std::string &detail) {
    journal::Entry e;
    e.event = event;
    e.detail = detail;
    journal_event(nullptr, std::move(e));
}

void Instrument::journal_write(const common::watch::Written &w) {
    // Switching off what was already off says nothing: a trip's sweep names the outputs it turned off.
    if (w.sweep && w.before && *w.before == w.after) return;
    journal::Entry e;
    e.event = "change";
    e.slot = w.slot;
    e.kind = std::string(common::kind_name(w.quantity->kind));
    e.channel = int(w.channel);
    e.quantity = std::string(w.quantity->name);
    e.before = w.before;
    e.after = w.after;
    // A write no client asked for is the protection's (a trip's sweep) or the server's (the safe state at exit).
    Journal::set_who(e, acting_, protection_.tripped() ? "protection" : "server");
    if (!acting_ && protection_.tripped()) e.detail = cause_name(protection_.cause());
    journal_->add(std::move(e));
}

void Instrument::journal_event(const Client *client, journal::Entry e) {
    if (!journal_) return;
    Journal::set_who(e, client, e.event == "trip" ? "protection" : "server");
    journal_->add(std::move(e), true);
}

void Instrument::journal_setting(const Client &client, const char *quantity, std::optional<double> before,
                                 std::optional<double> after) {
    journal::Entry e;
    e.event = "protection";
    e.quantity = quantity;
    e.before = before;
    e.after = after;
    journal_event(&client, std::move(e));
}

}  // namespace tavlo::server

namespace tavlo::server {

journal::Page Instrument::journal_page(const journal::Filter &filter) {
    if (!journal_)
        throw common::Error(common::Fault::Failed, "tavlo-scpid (pid " + std::to_string(getpid()) +
                                                       ") keeps no journal: it runs without --state-dir");
    journal_->sync(std::chrono::seconds(1));
    return journal_->query(filter);
}

}  // namespace tavlo::server
