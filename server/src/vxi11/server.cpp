// The VXI-11 channels' listeners, the links by number, the abort channel and
// the waits for the device lock.
#include "server.h"
#include "log/log.h"

#include "core_connection.h"
#include "server_impl.h"

#include "net/endpoint.h"

#include <algorithm>

namespace tavlo::vxi11 {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The abort channel: device_abort ends the wait of a link of any connection from the same host.
class AbortConnection : public RpcConnection {
public:
    AbortConnection(net::Accepted accepted, std::weak_ptr<Server::Impl> server, const ConnectionLimits &limits)
        : RpcConnection(std::move(accepted), "abort channel", limits), server_(std::move(server)) {}

protected:
    // Checks in a fixed order. A record that is no call gets no reply, a refused call gets its
    // refusal, procedure 0 gets an empty success, and any procedure other than device_abort gets
    // PROC_UNAVAIL. Only then is the link number decoded.
    void handle(std::string record) override {
        CallMessage call(record);
        if (!call.ok()) return skip();
        uint32_t xid = call.xid();
        if (auto refused = refusal(call, DEVICE_ASYNC, DEVICE_ASYNC_VERSION)) return reply(std::move(*refused));
        if (call.procedure() == 0) return reply(success_reply(xid, xdr_void_proc(), nullptr));
        if (call.procedure() != device_abort) return reply(accept_error_reply(xid, PROC_UNAVAIL));
        Device_Link lid = 0;
        if (!call.arguments(xdr_Device_Link, &lid)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
        auto s = server_.lock();
        // A server already gone, a link nobody holds and a link held from another host all give
        // kInvalidLink.
        Device_Error r{s && s->abort_link(lid, peer_endpoint().address()) ? kNoError : kInvalidLink};
        reply(success_reply(xid, xdr_Device_Error, r));
    }

private:
    std::weak_ptr<Server::Impl> server_;
};

}  // namespace

// Draws numbers until one is not in links, so a number that comes round again never names two
// links at once.
long Server::Impl::new_link_number() {
    long lid;
    do {
        lid = link_numbers.next();
    } while (links.count(lid));
    return lid;
}

// The refusal is logged only when link_refusals.pass returns a non-empty line.
std::optional<net::Clients::Hold> Server::Impl::link_place(const tcp::endpoint &peer) {
    std::string why;
    auto hold = clients.take(peer.address(), 0, 1, why);
    if (!hold) {
        std::string line = link_refusals.pass("VXI-11 link from " + net::endpoint_text(peer) + " refused: " + why);
        if (!line.empty()) server::log_line(line);
    }
    return hold;
}

void Server::Impl::lock_released() {
    // Copies the waiting core connections first, because end_wait runs while this loop goes on.
    std::vector<std::shared_ptr<CoreConnection>> waiting;
    for (const auto &c : connections)
        if (auto core = std::dynamic_pointer_cast<CoreConnection>(c); core && core->waiting_for_lock())
            waiting.push_back(core);
    // Ordered by wait_order(), so the connection that began waiting first is woken first.
    std::sort(waiting.begin(), waiting.end(), [](auto &a, auto &b) { return a->wait_order() < b->wait_order(); });
    // Both conditions are asked again for each connection, after the earlier ones' end_wait has
    // run.
    for (auto &c : waiting)
        if (c->waiting_for_lock() && !instrument.locked_against(link_client(c->waiting_link())))
            c->end_wait(kNoError);
}

bool Server::Impl::abort_link(long lid, const boost::asio::ip::address &from) {
    auto it = links.find(lid);
    if (it == links.end()) return false;
    auto c = it->second.lock();
    // Another host's link is no link for this client: the same answer as a number nobody holds, so the answer
    // tells nothing about other clients' links either.
    if (!c || net::counted_address(c->peer_endpoint().address()) != net::counted_address(from)) return false;
    // Ends the wait only when it is this link that waits. A known link of the same host gives true
    // even when it waits for nothing.
    if (c->waiting_link() == lid) c->end_wait(kAbort);
    return true;
}

net::Listener::Options Server::Impl::listener_options(bool core_channel) {
    net::Listener::Options o;
    o.log_name = core_channel ? "VXI-11 core channel " : "VXI-11 abort channel ";
    o.accepted = [this, core_channel](net::Accepted a) { accepted(std::move(a), core_channel); };
    return o;
}

// A connection accepted after stop() is not kept or started. Otherwise it is refused once the open
// connections reach twice the client places: with a max_places() of 4, the ninth is refused
// through the listener that accepted it, with the text "8 VXI-11 connections open already".
void Server::Impl::accepted(net::Accepted a, bool core_channel) {
    if (stopped) return;
    // Connections without links hold descriptors too: no more of them than twice the clients that may be served.
    size_t most = 2 * clients.max_places();
    if (connections.size() >= most) {
        net::Listener &l = core_channel ? core : abort;
        return l.refuse(std::move(a.socket), a.peer, std::to_string(most) + " VXI-11 connections open already");
    }
    ConnectionLimits limits{options.idle_timeout, options.buffers};
    std::shared_ptr<RpcConnection> c;
    if (core_channel)
        c = std::make_shared<CoreConnection>(std::move(a), weak_from_this(), limits);
    else
        c = std::make_shared<AbortConnection>(std::move(a), weak_from_this(), limits);
    connections.insert(c);
    // Holds the raw pointer, not a shared_ptr, so the connection does not keep itself alive. It is
    // found by comparing pointers.
    c->on_closed = [weak = weak_from_this(), raw = c.get()] {
        auto s = weak.lock();
        if (!s) return;
        for (auto it = s->connections.begin(); it != s->connections.end(); ++it)
            if (it->get() == raw) {
                s->connections.erase(it);
                break;
            }
    };
    // Started only after it is in the set and on_closed is set, so a close during start() is still
    // erased.
    c->start();
}

Server::Server(boost::asio::io_context &io, server::Instrument &instrument, net::Clients &clients,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(io, instrument, clients, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
    impl_->core.start(impl_->options.core);
    // Port 0 lets the system pick the abort channel's port on the core channel's address;
    // abort_port() reads back the one chosen.
    impl_->abort.start(tcp::endpoint(impl_->options.core.address(), 0));
}

void Server::stop() {
    if (impl_->stopped) return;
    // Set before the listeners stop, so accepted() drops any connection that still arrives.
    impl_->stopped = true;
    impl_->core.stop();
    impl_->abort.stop();
    auto connections = impl_->connections;  // close() erases from the set
    for (const auto &c : connections) c->close("server stopping");
}

std::string Server::description() const {
    return "VXI-11 core channel on port " + std::to_string(core_port()) + ", abort channel on port " +
           std::to_string(abort_port()) + " (device inst0)";
}

unsigned short Server::core_port() const { return impl_->core.local_endpoint().port(); }
unsigned short Server::abort_port() const { return impl_->abort.local_endpoint().port(); }
// Counts links, not open connections.
size_t Server::clients() const { return impl_->links.size(); }

}  // namespace tavlo::vxi11
