// Each operation of the local protocol as a call of the instrument core.
#include "local/requests.h"

#include "log/log.h"

#include "tavlo_common/board.h"
#include "tavlo_common/local_protocol.h"
#include "tavlo_common/port.h"

#include <unistd.h>

#include <cstdio>

namespace tavlo::local {
namespace {

using common::local::Op;
using common::local::Request;
using server::Instrument;

// The change a plan makes, which decides the rules that guard it: switching on anywhere is SwitchOn, nothing but
// switching off is SwitchOff, anything else Settings.
Instrument::Change change_of(const std::vector<common::ChannelSettings> &plan) {
    bool any = false, on = false, only_off = true;
    for (const common::ChannelSettings &c : plan)
        for (const common::Setting &s : c.settings) {
            any = true;
            Instrument::Change change = Instrument::change_of(*s.quantity, s.value);
            on = on || change == Instrument::Change::SwitchOn;
            only_off = only_off && change == Instrument::Change::SwitchOff;
        }
    if (on) return Instrument::Change::SwitchOn;
    return any && only_off ? Instrument::Change::SwitchOff : Instrument::Change::Settings;
}

// "analog 2: volt=1.5 on=on; analog 3: on=off", for the log.
std::string plan_text(common::Kind kind, const std::vector<common::ChannelSettings> &plan) {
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

std::string change_text(const Request &q) {
    std::string slot = "slot " + std::to_string(q.slot);
    switch (q.op) {
    case Op::Apply: return slot + ", " + plan_text(q.kind, q.plan);
    case Op::AllOff: return slot + ", every output off";
    default: return slot + ", the safe state";
    }
}

std::string owner_text() { return "tavlo-scpid (pid " + std::to_string(getpid()) + ")"; }

}  // namespace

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
        case Op::Apply:
        case Op::AllOff:
        case Op::SafeState: return change(client, q);
        case Op::SequenceRun:
        case Op::SequenceTrigger:
        case Op::SequenceAbort:
        case Op::SequenceStatus: return sequence(client, q);
        case Op::Hello: break;
        }
    } catch (const common::Error &e) {
        return common::local::reply_error(e);
    }
    return common::local::reply_error(common::Error(common::Fault::Failed, "no such operation"));
}

std::string Requests::change(const server::Client &client, const Request &q) {
    std::string counter = std::string("local_") + common::local::op_name(q.op);
    const char *name = counter.c_str();
    std::string what = "local client " + client.address + ": " + change_text(q);
    try {
        std::string reply;
        if (q.op == Op::Apply) {
            instrument_.apply(client, q.slot, change_of(q.plan), name, [&] {
                if (q.caps)
                    common::apply_each(q.slot, q.kind, q.plan, *q.caps);
                else
                    common::apply_each(q.slot, q.kind, q.plan);
            });
            reply = common::local::reply_ok();
        } else if (q.op == Op::AllOff) {
            instrument_.apply(client, q.slot, Instrument::Change::SwitchOff, name,
                              [&] { common::all_off(q.slot, *q.caps); });
            reply = common::local::reply_ok();
        } else {
            common::OffReport report;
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
