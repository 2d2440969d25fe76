// The VXI-11 channels' listeners, the links by number, the abort channel and
// the waits for the device lock.
#include "server.h"
#include "log/log.h"

#include "core_connection.h"
#include "server_impl.h"

#include <algorithm>

namespace tavlo::vxi11 {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The abort channel: device_abort ends the wait of a link of any connection.
class AbortConnection : public RpcConnection {
public:
    AbortConnection(tcp::socket socket, std::weak_ptr<Server::Impl> server)
        : RpcConnection(std::move(socket), "abort channel"), server_(std::move(server)) {}

protected:
    void handle(std::string record) override {
        CallMessage call(record);
        if (!call.ok()) return skip();
        uint32_t xid = call.xid();
        if (call.rpc_version() != 2) return reply(rpc_mismatch_reply(xid));
        if (call.program() != DEVICE_ASYNC) return reply(accept_error_reply(xid, PROG_UNAVAIL));
        if (call.version() != DEVICE_ASYNC_VERSION) return reply(accept_error_reply(xid, PROG_MISMATCH));
        if (call.procedure() == 0) return reply(success_reply(xid, xdr_void_proc(), nullptr));
        if (call.procedure() != device_abort) return reply(accept_error_reply(xid, PROC_UNAVAIL));
        Device_Link lid = 0;
        if (!call.arguments(xdr_Device_Link, &lid)) return reply(accept_error_reply(xid, GARBAGE_ARGS));
        auto s = server_.lock();
        Device_Error r{s && s->abort_link(lid) ? kNoError : kInvalidLink};
        reply(success_reply(xid, xdr_Device_Error, r));
    }

private:
    std::weak_ptr<Server::Impl> server_;
};

}  // namespace

long Server::Impl::new_link_number() {
    do {
        last_link = last_link >= 0x7fffffff ? 1 : last_link + 1;
    } while (links.count(last_link));
    return last_link;
}

bool Server::Impl::room_for_link() const {
    size_t others = options.other_clients ? options.other_clients() : 0;
    return links.size() + others < options.max_clients;
}

void Server::Impl::lock_released() {
    std::vector<std::shared_ptr<CoreConnection>> waiting;
    for (const auto &c : connections)
        if (auto core = std::dynamic_pointer_cast<CoreConnection>(c); core && core->waiting_for_lock())
            waiting.push_back(core);
    std::sort(waiting.begin(), waiting.end(), [](auto &a, auto &b) { return a->wait_order() < b->wait_order(); });
    for (auto &c : waiting)
        if (c->waiting_for_lock() && !board.exclusive_lock().held_against(uint64_t(c->waiting_link())))
            c->end_wait(kNoError);
}

bool Server::Impl::abort_link(long lid) {
    auto it = links.find(lid);
    if (it == links.end()) return false;
    if (auto c = it->second.lock(); c && c->waiting_link() == lid) c->end_wait(kAbort);
    return true;
}

void Server::Impl::accept(tcp::acceptor &acceptor, bool core_channel) {
    acceptor.async_accept([self = shared_from_this(), &acceptor, core_channel](error_code ec, tcp::socket socket) {
        if (self->stopped || ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: listen on after a pause, so the loop does not spin.
            server::log_line("VXI-11 accept failed: " + ec.message());
            self->retry.expires_after(std::chrono::milliseconds(100));
            self->retry.async_wait([self, &acceptor, core_channel](error_code e) {
                if (!e && !self->stopped) self->accept(acceptor, core_channel);
            });
            return;
        }
        // Connections without links hold descriptors too: no more of them than clients may be served.
        if (self->connections.size() >= 2 * self->options.max_clients) {
            error_code ignored;
            socket.close(ignored);
        } else {
            std::shared_ptr<RpcConnection> c;
            if (core_channel)
                c = std::make_shared<CoreConnection>(std::move(socket), self);
            else
                c = std::make_shared<AbortConnection>(std::move(socket), self);
            self->connections.insert(c);
            c->on_closed = [weak = std::weak_ptr<Impl>(self), raw = c.get()] {
                auto s = weak.lock();
                if (!s) return;
                for (auto it = s->connections.begin(); it != s->connections.end(); ++it)
                    if (it->get() == raw) {
                        s->connections.erase(it);
                        break;
                    }
            };
            c->start();
        }
        self->accept(acceptor, core_channel);
    });
}

Server::Server(boost::asio::io_context &io, server::BoardAccess &board, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, board, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
    auto listen = [](tcp::acceptor &a, const tcp::endpoint &at) {
        a.open(at.protocol());
        a.set_option(tcp::acceptor::reuse_address(true));
        a.bind(at);
        a.listen();
    };
    listen(impl_->core, impl_->options.core);
    listen(impl_->abort, tcp::endpoint(impl_->options.core.address(), 0));
    impl_->accept(impl_->core, true);
    impl_->accept(impl_->abort, false);
}

void Server::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    error_code ignored;
    impl_->core.close(ignored);
    impl_->abort.close(ignored);
    impl_->retry.cancel();
    auto connections = impl_->connections;  // close() erases from the set
    for (const auto &c : connections) c->close("server stopping");
}

unsigned short Server::core_port() const { return impl_->core.local_endpoint().port(); }
unsigned short Server::abort_port() const { return impl_->abort.local_endpoint().port(); }
size_t Server::links() const { return impl_->links.size(); }

}  // namespace tavlo::vxi11
