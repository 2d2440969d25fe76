// The core channel's calls: links, messages, status, lock, service requests.
#include "core_connection.h"
#include "log/log.h"

#include <boost/asio/ip/address.hpp>

#include <strings.h>
#include <algorithm>
#include <cstring>

namespace tavlo::vxi11 {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Frees what XDR decoded into *p when the call is done with it.
template <class T> struct Args {
    // fn is the XDR routine that decoded value, and the destructor frees with that same routine.
    // Each handler's early return therefore still releases what was decoded. value starts zeroed,
    // so XDR allocates the pointer members itself.
    bool_t (*fn)(XDR *, T *);
    T value{};
    ~Args() { xdr_free(xdr_proc(fn), &value); }
};

}  // namespace

// timer_ times out the connection's single wait, and link_timer_ watches idle links. Both run on
// the socket's executor.
CoreConnection::CoreConnection(net::Accepted accepted, std::weak_ptr<Server::Impl> server,
                               const ConnectionLimits &limits)
    : RpcConnection(std::move(accepted), "core channel", limits),
      server_(std::move(server)),
      timer_(this->socket().get_executor()),
      idle_timeout_(limits.idle_timeout),
      link_timer_(this->socket().get_executor()) {}

// Looking up a valid link counts as activity: every call that names it restarts its idle time. An
// unknown lid gives null.
Link *CoreConnection::find(long lid) {
    auto it = links_.find(lid);
    if (it == links_.end()) return nullptr;
    used_[lid] = std::chrono::steady_clock::now();
    return &it->second;
}

// One timer covers all links, set for the oldest use plus idle_timeout_. Example: with a 60 s
// timeout and links used at t=10 and t=40, it fires at t=70, drops the first link and re-arms for
// t=100. A timeout of 0 turns this off.
void CoreConnection::watch_links() {
    if (idle_timeout_.count() == 0 || watching_links_ || links_.empty() || !is_open()) return;
    auto first = std::chrono::steady_clock::time_point::max();
    for (const auto &[lid, used] : used_) first = std::min(first, used);
    watching_links_ = true;
    link_timer_.expires_at(first + idle_timeout_);
    // The handler holds self() so the connection outlives the wait. watching_links_ is cleared
    // first so that the watch_links() call at the end can re-arm.
    link_timer_.async_wait([self = self()](error_code ec) {
        self->watching_links_ = false;
        if (ec || !self->is_open()) return;
        auto now = std::chrono::steady_clock::now();
        // A write whose commands still run is the server's turn, not the client's silence.
        for (const auto &[lid, link] : self->links_)
            if (link.writing()) self->used_[lid] = now;
        // Idle lids are collected before dropping, because drop_link erases from used_ while this
        // loop would still be walking it.
        std::vector<long> idle;
        for (const auto &[lid, used] : self->used_)
            if (now - used >= self->idle_timeout_ && lid != self->waiting_link()) idle.push_back(lid);
        for (long lid : idle) self->drop_link(lid, " (idle for " + std::to_string(self->idle_timeout_.count()) + " s)");
        // The waiting link's idle time starts again when its wait ends.
        if (self->wait_) self->used_[self->wait_->lid] = now;
        // The timer is re-armed for the new oldest use. It stops once no links remain or the
        // connection has closed.
        self->watch_links();
    });
}

// Answers the procedures whose result is only a Device_Error.
void CoreConnection::error_reply(uint32_t xid, long error) {
    Device_Error r{error};
    reply(success_reply(xid, xdr_Device_Error, r));
}

void CoreConnection::handle(std::string record) {
    CallMessage call(record);
    // A record that is not a call gets no reply, so nothing can be matched to an xid.
    if (!call.ok()) return skip();  // no call: nothing to answer
    uint32_t xid = call.xid();
    if (auto refused = refusal(call, DEVICE_CORE, DEVICE_CORE_VERSION)) return reply(std::move(*refused));
    switch (call.procedure()) {
    // Procedure 0 is the RPC null procedure and is answered with an empty result.
    case 0: return reply(success_reply(xid, xdr_void_proc(), nullptr));
    case create_link: return on_create(xid, call);
    case device_write: return on_write(xid, call);
    case device_read: return on_read(xid, call);
    case device_readstb:
    case device_trigger:
    case device_clear:
    case device_remote:
    case device_local: return on_generic(xid, call.procedure(), call);
    case device_lock: return on_lock(xid, call);
    case device_unlock: return on_unlock(xid, call);
    case device_enable_srq: return on_enable_srq(xid, call);
    case destroy_link: return on_destroy(xid, call);
    case create_intr_chan: return on_create_intr(xid, call);
    case destroy_intr_chan: return on_destroy_intr(xid, call);
    case device_docmd: {
        // The arguments are decoded only to check the call and the link. No command is ever run: a
        // valid link gets "operation not supported".
        Args<Device_DocmdParms> a{xdr_Device_DocmdParms};
        if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
        Device_DocmdResp r{};
        r.error = find(a.value.lid) ? kOperationNotSupported : kInvalidLink;
        return reply(success_reply(xid, xdr_Device_DocmdResp, r));
    }
    default: return reply(accept_error_reply(xid, PROC_UNAVAIL));
    }
}

// The callback runs at once with no error when there is no server or the board is not locked
// against this link. Without the waitlock flag, or with a timeout of 0, it gets "device locked" at
// once. Otherwise it waits, and a timeout also yields "device locked".
void CoreConnection::with_lock(long lid, long flags, unsigned long lock_timeout, std::function<void(long)> then) {
    auto s = server_.lock();
    if (!s || !s->instrument.locked_against(Server::Impl::link_client(lid))) return then(kNoError);
    if (!(flags & kFlagWaitLock) || lock_timeout == 0) return then(kDeviceLocked);
    wait(lid, true, lock_timeout, std::move(then));
}

void CoreConnection::wait(long lid, bool lock, unsigned long ms, std::function<void(long)> then) {
    auto s = server_.lock();
    // order is a server-wide count that tells waits apart. A timer handler left over from an
    // earlier wait finds a different order, or no wait, and does nothing.
    wait_ = Wait{lid, lock, s ? ++s->last_wait : 0, std::move(then)};
    // Setting the expiry cancels any pending wait on timer_, so the old handler sees an error code
    // and returns.
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = self(), order = wait_->order, lock](error_code ec) {
        if (ec || !self->wait_ || self->wait_->order != order) return;
        self->end_wait(lock ? kDeviceLocked : kIoTimeout);
    });
}

void CoreConnection::end_wait(long error) {
    if (!wait_) return;
    // then is moved out and wait_ cleared before calling it, so then may start a new wait. It is
    // skipped once the connection is closed, since no reply could be sent.
    auto then = std::move(wait_->then);
    wait_.reset();
    timer_.cancel();
    if (is_open()) then(error);
}

void CoreConnection::after(long lid) {
    Link *link = find(lid);
    if (!link) return;
    // A service request goes out only when the link's status rose, the client enabled SRQ, and an
    // interrupt channel exists.
    if (link->srq_rose() && link->srq_enabled && intr_) intr_->srq(link->srq_handle);
}

void CoreConnection::on_create(uint32_t xid, CallMessage &call) {
    Args<Create_LinkParms> a{xdr_Create_LinkParms};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    auto s = server_.lock();
    // The reply always carries the abort channel's port, or 0 without a server, and the receive
    // limit that on_write enforces.
    auto answer = [this](uint32_t xid, long error, long lid) {
        Create_LinkResp r{};
        r.error = error;
        r.lid = lid;
        auto s = server_.lock();
        r.abortPort = s ? s->abort.local_endpoint().port() : 0;
        r.maxRecvSize = kMaxRecvSize;
        reply(success_reply(xid, xdr_Create_LinkResp, r));
    };
    // inst0 is the board; there is no other device behind this server. The name as sent, with its length: XDR
    // strings may hold a NUL, and "inst0\0junk" is no inst0.
    auto sent_length = call.argument_word(3);  // after clientId, lockDevice, lock_timeout
    // Example: "INST0" is accepted, because the comparison ignores case. "inst0\0x" is refused,
    // because its sent length of 7 differs from strlen's 5.
    if (!s || !a.value.device || !sent_length || *sent_length != std::strlen(a.value.device) ||
        strcasecmp(a.value.device, "inst0") != 0)
        return answer(xid, kDeviceNotAccessible, 0);
    auto place = s->link_place(peer_endpoint());
    if (!place) return answer(xid, kOutOfResources, 0);
    long lid = s->new_link_number();
    // The link is registered in the connection (links_, used_) and in the server (links, places).
    // drop_link removes it from all four.
    links_.try_emplace(lid, s->instrument, lid, peer_address());
    used_[lid] = std::chrono::steady_clock::now();
    s->links[lid] = self();
    s->places.emplace(lid, std::move(*place));
    watch_links();
    server::log_line("VXI-11 link " + std::to_string(lid) + " from " + peer() + " opened");
    if (!a.value.lockDevice) return answer(xid, kNoError, lid);
    // A lock asked for at creation always waits, up to lock_timeout. If the lock cannot be had,
    // the new link is dropped again and lid 0 is returned.
    with_lock(lid, kFlagWaitLock, a.value.lock_timeout, [this, xid, lid, answer](long error) {
        auto s = server_.lock();
        if (!error && s) s->instrument.lock(Server::Impl::link_client(lid, peer_address()));
        if (error) drop_link(lid);
        answer(xid, error, error ? 0 : lid);
    });
}

void CoreConnection::on_write(uint32_t xid, CallMessage &call) {
    Args<Device_WriteParms> a{xdr_Device_WriteParms};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    auto answer = [this, xid](long error, unsigned long size) {
        Device_WriteResp r{error, size};
        reply(success_reply(xid, xdr_Device_WriteResp, r));
    };
    long lid = a.value.lid;
    if (!find(lid)) return answer(kInvalidLink, 0);
    // Longer than create_link announced: refused whole, so no part of it runs.
    if (a.value.data.data_len > kMaxRecvSize) return answer(kParameterError, 0);
    std::string data(a.value.data.data_val, a.value.data.data_len);
    bool end = a.value.flags & kFlagEnd;
    // The lock guards settings, not the board from being made safe: the instrument decides command by command
    // (switching off and queries run for any link; a setting or switching on from another link than the lock's
    // holder is refused, -203 in the link's queue, and the write answers error 11). With the waitlock flag the
    // write first waits up to lock_timeout for the lock, as the protocol asks; then it runs what it may.
    auto run = [this, lid, data = std::move(data), end, answer](long error) {
        // The link is looked up again, because a lock wait may outlast it. A lock-wait timeout
        // still runs the write, and the instrument refuses command by command; only an abort stops
        // it.
        Link *link = find(lid);
        if (error == kAbort || !link) return answer(link ? error : kInvalidLink, 0);
        // Answered once every command has run, each in its turn; the link holds this until then, and a link
        // dropped meanwhile (its connection closed) takes it along unanswered.
        unsigned long size = data.size();
        link->write(data, end, [this, lid, answer, size](const std::string &failure) {
            // A failed command closes the whole connection rather than answering the write.
            if (!failure.empty()) return close("a command failed: " + failure);
            Link *link = find(lid);  // its idle time starts again from the answer
            after(lid);
            // A command refused for the lock turns the write's answer into "device locked".
            answer(link && link->refused_for_lock() ? kDeviceLocked : kNoError, size);
        });
    };
    auto s = server_.lock();
    bool locked = s && s->instrument.locked_against(Server::Impl::link_client(lid));
    // The write waits only when the board is locked against this link, the waitlock flag is set
    // and the timeout is positive. Otherwise it runs at once.
    if (locked && (a.value.flags & kFlagWaitLock) && a.value.lock_timeout > 0)
        return wait(lid, true, a.value.lock_timeout, std::move(run));
    run(kNoError);
}

void CoreConnection::on_read(uint32_t xid, CallMessage &call) {
    Args<Device_ReadParms> a{xdr_Device_ReadParms};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    // data_val points into r's string, which stays alive until success_reply has encoded it.
    auto answer = [this, xid](long error, Link::ReadResult r) {
        Device_ReadResp resp{};
        resp.error = error;
        resp.reason = r.reason;
        resp.data.data_len = u_int(r.data.size());
        resp.data.data_val = r.data.data();
        reply(success_reply(xid, xdr_Device_ReadResp, resp));
    };
    // The parameters are copied out because the lambdas may run after on_read returns, when a is
    // gone.
    Device_ReadParms p = a.value;
    if (!find(p.lid)) return answer(kInvalidLink, {});
    std::optional<char> term;
    // The termination character applies only when the client set the flag.
    if (p.flags & kFlagTermCharSet) term = p.termChar;
    auto take = [this, p, term, answer](long error) {
        Link *link = find(p.lid);
        if (error || !link) return answer(error ? error : kInvalidLink, {});
        Link::ReadResult r = link->read(p.requestSize, term);
        after(p.lid);
        answer(kNoError, std::move(r));
    };
    with_lock(p.lid, p.flags, p.lock_timeout, [this, p, take, answer](long error) {
        Link *link = find(p.lid);
        if (error || !link || link->has_output()) return take(error);
        // Nothing to read: every command has run already, so no reply can come; the wait ends with io_timeout
        // (or device_abort).
        if (p.io_timeout == 0) return answer(kIoTimeout, {});
        // The wait ends through end_wait with its error, or through the timer with "I/O timeout";
        // either way nothing is read.
        wait(p.lid, false, p.io_timeout, [answer](long error) { answer(error, {}); });
    });
}

void CoreConnection::on_generic(uint32_t xid, uint32_t proc, CallMessage &call) {
    Args<Device_GenericParms> a{xdr_Device_GenericParms};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    long lid = a.value.lid;
    // Only device_readstb answers with a status byte. The other generic calls answer with a
    // Device_Error alone.
    auto answer = [this, xid, proc](long error, uint8_t stb) {
        if (proc != device_readstb) return error_reply(xid, error);
        Device_ReadStbResp r{error, stb};
        reply(success_reply(xid, xdr_Device_ReadStbResp, r));
    };
    if (!find(lid)) return answer(kInvalidLink, 0);
    with_lock(lid, a.value.flags, a.value.lock_timeout, [this, lid, proc, answer](long error) {
        Link *link = find(lid);
        if (error || !link) return answer(error ? error : kInvalidLink, 0);
        uint8_t stb = 0;
        // device_trigger is *TRG; remote and local change nothing on this board: accepted, without effect.
        if (proc == device_readstb) stb = link->status_byte();
        if (proc == device_trigger) link->trigger();
        if (proc == device_clear) link->clear();
        after(lid);
        answer(kNoError, stb);
    });
}

void CoreConnection::on_lock(uint32_t xid, CallMessage &call) {
    Args<Device_LockParms> a{xdr_Device_LockParms};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    long lid = a.value.lid;
    if (!find(lid)) return error_reply(xid, kInvalidLink);
    with_lock(lid, a.value.flags, a.value.lock_timeout, [this, xid, lid](long error) {
        auto s = server_.lock();
        // The log line is written only when instrument.lock reports true. The reply is sent either
        // way.
        if (!error && s && s->instrument.lock(Server::Impl::link_client(lid, peer_address())))
            server::log_line("VXI-11 link " + std::to_string(lid) + " from " + peer() + " locked the board");
        error_reply(xid, error);
    });
}

void CoreConnection::on_unlock(uint32_t xid, CallMessage &call) {
    Args<Device_Link> a{xdr_Device_Link};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    if (!find(a.value)) return error_reply(xid, kInvalidLink);
    auto s = server_.lock();
    // Fails when there is no server or this link does not hold the lock.
    if (!s || !s->instrument.unlock(Server::Impl::link_client(a.value))) return error_reply(xid, kNoLockHeld);
    server::log_line("VXI-11 link " + std::to_string(a.value) + " unlocked the board");
    // Called only after an actual unlock.
    s->lock_released();
    error_reply(xid, kNoError);
}

void CoreConnection::on_enable_srq(uint32_t xid, CallMessage &call) {
    Args<Device_EnableSrqParms> a{xdr_Device_EnableSrqParms};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    Link *link = find(a.value.lid);
    if (!link) return error_reply(xid, kInvalidLink);
    link->srq_enabled = a.value.enable;
    // The handle bytes are copied, because the decoded arguments are freed when the call returns.
    link->srq_handle.assign(a.value.handle.handle_val, a.value.handle.handle_len);
    error_reply(xid, kNoError);
}

void CoreConnection::drop_link(long lid, const std::string &why) {
    // An unknown lid does nothing, so calling this twice for the same link is harmless.
    if (!links_.erase(lid)) return;
    used_.erase(lid);
    auto s = server_.lock();
    if (!s) return;
    s->links.erase(lid);
    s->places.erase(lid);
    bool released = s->instrument.unlock(Server::Impl::link_client(lid));
    server::log_line("VXI-11 link " + std::to_string(lid) + " from " + peer() + " closed" + why);
    // lock_released is called only when this link actually held the lock.
    if (released) s->lock_released();
}

void CoreConnection::on_destroy(uint32_t xid, CallMessage &call) {
    Args<Device_Link> a{xdr_Device_Link};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    if (!find(a.value)) return error_reply(xid, kInvalidLink);
    drop_link(a.value);
    error_reply(xid, kNoError);
}

void CoreConnection::on_create_intr(uint32_t xid, CallMessage &call) {
    Args<Device_RemoteFunc> a{xdr_Device_RemoteFunc};
    if (!call.arguments(a.fn, &a.value)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    if (intr_) return error_reply(xid, kChannelAlreadyEstablished);
    // Only TCP interrupt channels are set up.
    if (a.value.progFamily != DEVICE_TCP) return error_reply(xid, kOperationNotSupported);
    auto s = server_.lock();
    error_code ec;
    // The channel's address is the peer's own, parsed from text. A parse failure, like a missing
    // server, refuses the channel.
    auto address = boost::asio::ip::make_address(peer_address(), ec);
    if (!s || ec) return error_reply(xid, kChannelNotEstablished);
    // The channel goes back to the client's own address whatever hostAddr says, so no client can make the server
    // connect to a third host.
    intr_ = std::make_shared<IntrChannel>(s->io, tcp::endpoint(address, a.value.hostPort), uint32_t(a.value.progNum),
                                          uint32_t(a.value.progVers));
    // The callback holds self() and its own channel. If a newer channel has replaced intr_, this
    // one's failure does not reset it.
    intr_->connect([this, self = self(), xid, channel = intr_](bool connected) {
        if (!connected && intr_ == channel) intr_.reset();
        error_reply(xid, connected ? kNoError : kChannelNotEstablished);
    });
}

void CoreConnection::on_destroy_intr(uint32_t xid, CallMessage &call) {
    if (!call.no_arguments()) return reply(accept_error_reply(xid, GARBAGE_ARGS));
    if (!intr_) return error_reply(xid, kChannelNotEstablished);
    intr_->close();
    intr_.reset();
    error_reply(xid, kNoError);
}

void CoreConnection::closed() {
    // The pending wait is dropped without calling its callback, since its reply has nowhere to go.
    wait_.reset();
    timer_.cancel();
    link_timer_.cancel();
    if (intr_) intr_->close();
    intr_.reset();
    std::vector<long> lids;
    // Lids are copied first because drop_link erases from links_.
    for (const auto &[lid, link] : links_) lids.push_back(lid);
    for (long lid : lids) drop_link(lid);
}

}  // namespace tavlo::vxi11
