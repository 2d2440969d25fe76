// Each operation of the local protocol as a call of the instrument core.
#include "local/requests.h"

#include "log/log.h"

#include "tavlo_journal/journal_text.h"

#include "tavlo_common/board.h"
#include "tavlo_common/json.h"
#include "tavlo_common/local_protocol.h"
#include "tavlo_common/port.h"
#include "tavlo_common/record.h"
#include "tavlo_common/text.h"
#include "tavlo_common/slew.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tavlo::local {
namespace {

using common::local::Op;
using common::local::Request;
using server::Instrument;

// "analog 2: volt=1.5 on=on; analog 3: on=off", for the log.
std::string plan_text(common::Kind kind, const std::vector<common::ChannelSettings> &plan) {
    // Settings in the State unit print as on or off, and all others with %g. For example, 1.5
    // prints as "1.5" and 0.0001 as "0.0001".
    std::string out;
    for (const common::ChannelSettings &c : plan) {
        out += (out.empty() ? "" : "; ") + std::string(common::kind_name(kind)) + " " + std::to_string(c.channel) + ":";
        for (const common::Setting &s : c.settings) {
            char value[32];
            if (s.quantity->unit == common::Unit::State)
                std::snprintf(value, sizeof value, "%s", s.value != 0 ? "on" : "off");
            else
                std::snprintf(value, sizeof value, "%g", s.value);
            out += " " + std::string(s.quantity->name) + "=" + value;
        }
    }
    return out;
}

// The default covers SafeState, the only other operation that change receives. For example, AllOff
// on slot 2 gives "slot 2, every output off".
std::string change_text(const Request &q) {
    std::string slot = "slot " + std::to_string(q.slot);
    switch (q.op) {
    case Op::Apply: return slot + ", " + plan_text(q.kind, q.plan);
    case Op::AllOff: return slot + ", every output off";
    case Op::SetName:
        return std::string(common::kind_name(q.kind)) + " " + std::to_string(q.channels.at(0)) +
               (q.name.empty() ? " unnamed" : " named \"" + common::printable(q.name) + "\"");
    case Op::SetSlew:
        return slot + ", " + std::string(common::kind_name(q.kind)) + " " + std::string(q.quantity->name) +
               " slew " + common::slew_text(q.rate, q.quantity->unit);
    default: return slot + ", the safe state";
    }
}

// This names this server by its pid in errors that reach the library's user, so they can tell
// which process holds the bus.
std::string owner_text() { return "tavlo-scpid (pid " + std::to_string(getpid()) + ")"; }

}  // namespace

// Hello is answered before heard, so a version handshake does not count as a command for the
// watchdog. A version mismatch is sent back as a Failed reply, not thrown. decode_request's
// ProtocolError goes to the connection, which closes.
std::string Requests::answer(const server::Client &client, std::string_view message) {
    Request q = common::local::decode_request(message);
    if (q.op == Op::Hello) {
        if (q.version != common::local::kProtocolVersion)
            return common::local::reply_error(common::Error(
                common::Fault::Failed, owner_text() + " speaks version " +
                                           std::to_string(common::local::kProtocolVersion) +
                                           " of the local protocol, this library version " + std::to_string(q.version) +
                                           ": use the tools of the server's release"));
        common::local::OwnerInfo owner;
        // The reply describes the opened port with this server as its owner.
        owner.port = common::opened_port();
        owner.port.owner = common::PortOwner{"tavlo-scpid", int32_t(getpid())};
        return common::local::reply(owner);
    }
    // Any command restarts the watchdog, a query too, as for every other client.
    instrument_.heard(client);
    // Counted apart from the other front ends' operations (/metrics): a whole kind's reading is one request.
    std::string counter = std::string("local_") + common::local::op_name(q.op);
    const char *name = counter.c_str();
    try {
        switch (q.op) {
        // Every board read goes through instrument_.read under this operation's counter name, so
        // it counts under its local_ name, apart from other front ends.
        case Op::Scan: return common::local::reply(instrument_.read(name, [] { return common::scan_slots(); }));
        case Op::Present:
            return common::local::reply(instrument_.read(name, [&] { return common::board_present(q.slot); }));
        case Op::Check:
            return common::local::reply(instrument_.read(name, [&] { return common::check_board(q.slot); }));
        case Op::Capabilities:
            return common::local::reply(instrument_.read(name, [&] { return common::read_capabilities(q.slot); }));
        case Op::Identity:
            return common::local::reply(instrument_.read(name, [&] { return common::read_identity(q.slot); }));
        case Op::Housekeeping:
            return common::local::reply(instrument_.read(name, [&] { return common::read_housekeeping(q.slot); }));
        case Op::Uptime:
            return common::local::reply(instrument_.read(name, [&] { return common::read_uptime(q.slot); }));
        case Op::ReadQuantity:
            return common::local::reply(
                instrument_.read(name, [&] { return common::read_quantity(q.slot, *q.quantity, q.channels.at(0)); }));
        case Op::ReadChannels:
            return common::local::reply(
                instrument_.read(name, [&] { return common::read_channels(q.slot, q.kind, q.channels); }));
        case Op::Record:
            return common::local::reply(instrument_.read(name, [&] {
                // The record's capabilities are read inside the same instrument read, right before
                // the record.
                return common::read_record(q.slot, common::record_parts_of(q.parts), common::read_capabilities(q.slot));
            }));
        case Op::Apply:
        case Op::AllOff:
        case Op::SafeState:
        case Op::SetName: return change(client, q);
        // The names are checked against the board first, then the whole table is returned.
        case Op::Names: instrument_.check_names(); return common::local::reply(instrument_.names());
        case Op::SetSlew: return change(client, q);
        case Op::Journal: return journal_page(q);
        case Op::SequenceRun:
        case Op::SequenceTrigger:
        case Op::SequenceAbort:
        case Op::SequenceStatus: return sequence(client, q);
        // Hello was answered above. Only an operation value outside the cases above reaches the
        // "no such operation" reply.
        case Op::Hello: break;
        }
    } catch (const common::Error &e) {
        return common::local::reply_error(e);
    }
    return common::local::reply_error(common::Error(common::Fault::Failed, "no such operation"));
}

// The filter is parsed with exceptions off, so bad JSON gives a Syntax reply. The page limit is
// capped at kJournalPage, then halved while the page plus a 64-byte margin is over kMaxMessage.
// For example, a limit of 100 tries 100, 50, 25, and so on, re-querying each time. At 1 the page
// is sent whatever its size.
std::string Requests::journal_page(const Request &q) {
    nlohmann::json doc = nlohmann::json::parse(q.journal_filter, nullptr, false);
    if (doc.is_discarded())
        return common::local::reply_error(common::Error(common::Fault::Syntax, "a journal filter that is no JSON"));
    journal::Filter filter = journal::filter_from_json(doc);
    // A page fits one message: fewer entries when long texts make it too big.
    filter.limit = std::min<size_t>(filter.limit, kJournalPage);
    for (;;) {
        std::string page = common::json_text(journal::page_json(instrument_.journal_page(filter)));
        if (page.size() + 64 <= common::local::kMaxMessage || filter.limit == 1)
            return common::local::reply_journal(page);
        filter.limit /= 2;
    }
}

// Every change is logged, with its outcome, as the local client's address and the change's text.
// Refused turns into a Failed reply naming this server as the owner. Any other common::Error is
// logged, then rethrown to answer, which replies with it.
std::string Requests::change(const server::Client &client, const Request &q) {
    std::string counter = std::string("local_") + common::local::op_name(q.op);
    const char *name = counter.c_str();
    std::string what = "local client " + client.address + ": " + change_text(q);
    try {
        std::string reply;
        if (q.op == Op::Apply) {
            // Through the ramps: a setpoint with a slew rate moves there over time, after this reply.
            instrument_.ramps().apply(client, q.slot, q.kind, q.plan, q.caps, name);
            reply = common::local::reply_ok();
        } else if (q.op == Op::SetSlew) {
            instrument_.ramps().set_rate(client, q.slot, *q.quantity, q.channels, q.rate);
            reply = common::local::reply_ok();
        } else if (q.op == Op::SetName) {
            instrument_.name_channel(client, q.slot, q.kind, q.channels.at(0), q.name);
            // The reply to SetName is the whole table of names after the change.
            reply = common::local::reply(instrument_.names());
        } else if (q.op == Op::AllOff) {
            // The slot's ramps are stopped first, so none steps a setpoint after every output has
            // been switched off.
            instrument_.ramps().stop(q.slot);
            instrument_.apply(client, q.slot, Instrument::Change::SwitchOff, name,
                              [&] { common::all_off(q.slot, *q.caps); });
            reply = common::local::reply_ok();
        } else {
            // report is filled inside the change and returned as the reply itself. Its failures
            // are appended to the log line here instead of at the common log line below.
            common::OffReport report;
            instrument_.ramps().stop(q.slot);
            instrument_.apply(client, q.slot, Instrument::Change::SwitchOff, name,
                              [&] { report = common::safe_state(q.slot); });
            server::log_line(what + (report.ok() ? "" : ": " + report.failure_text()));
            return common::local::reply(report);
        }
        server::log_line(what);
        return reply;
    } catch (const server::Refused &e) {
        server::log_line(what + ": refused: " + e.what());
        return common::local::reply_error(
            common::Error(common::Fault::Failed, owner_text() + ", which owns the bus, refused: " + e.what()));
    } catch (const common::Error &e) {
        server::log_line(what + ": " + e.what());
        throw;
    }
}

}  // namespace tavlo::local
