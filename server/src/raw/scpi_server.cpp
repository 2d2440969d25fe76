// SCPI over TCP with Asio: one event loop, non-blocking sockets, one Session
// per connection.
#include "raw/scpi_server.h"
#include "log/log.h"

#include "net/endpoint.h"
#include "net/listener.h"
#include "net/reply_backlog.h"

#include "scpi/session.h"

#include "tavlo_common/port.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <set>

namespace tavlo::raw {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

struct Connection;

struct ScpiServer::Impl : std::enable_shared_from_this<ScpiServer::Impl> {
    Impl(boost::asio::io_context &io, server::Instrument &instrument, net::Clients &clients, ScpiServerOptions options)
        : io(io), instrument(instrument), options(options), listener(io, clients, listener_options()) {}

    net::Listener::Options listener_options();
    static void refuse(tcp::socket socket);

    boost::asio::io_context &io;
    server::Instrument &instrument;
    ScpiServerOptions options;
    net::Listener listener;
    std::set<std::shared_ptr<Connection>> connections;
    bool stopped = false;
};

// One client: reads whatever arrives, runs complete lines one command per
// turn at the instrument (beside every other front end's clients), writes
// replies while it goes on, so a client that does not read its replies only
// fills its own queue. While a line waits to run nothing more is read: a
// client that sends faster than it is served is held back by TCP.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(net::Accepted accepted, std::weak_ptr<ScpiServer::Impl> server, server::Instrument &instrument,
               std::chrono::seconds idle_timeout, net::BufferBudget *buffers)
        : socket(std::move(accepted.socket)),
          hold(std::move(accepted.hold)),
          server(std::move(server)),
          peer(net::endpoint_text(accepted.peer)),
          session(instrument, {tavlo::server::FrontEnd::Raw, peer}),
          turns(instrument.turns()),
          idle_timeout(idle_timeout),
          idle(socket.get_executor()),
          replies(buffers ? buffers->share() : net::BufferBudget::Share()) {
        session.set_client(peer);
    }

    void start() {
        server::log_line("connection from " + peer + " opened");
        read();
    }

    void read() {
        if (!socket.is_open()) return;
        if (idle_timeout.count() > 0) {
            idle.expires_after(idle_timeout);
            idle.async_wait([weak = weak_from_this(), this](error_code ec) {
                auto self = weak.lock();
                if (!ec && self) close("closed: idle for " + std::to_string(idle_timeout.count()) + " s");
            });
        }
        socket.async_read_some(boost::asio::buffer(input), [self = shared_from_this()](error_code ec, size_t n) {
            self->idle.cancel();
            if (ec == boost::asio::error::eof) {
                // The client has finished sending: its replies still go out.
                self->input_done = true;
                if (self->writing.empty() && self->pending.empty()) self->close("closed by the client");
                return;
            }
            if (ec) return self->close(ec.message());
            self->unread.assign(self->input.data(), n);
            self->taken = 0;
            self->proceed();
        });
    }

    // Takes what was read up to the next complete line: that line waits for
    // its turns; with nothing left, reads on.
    void proceed() {
        if (!socket.is_open()) return;
        while (!session.line_waiting() && taken < unread.size())
            taken += session.take(std::string_view(unread).substr(taken));
        if (session.waiting()) {
            // A command waits for a running list's end: the next turn is taken then, the loop runs on meanwhile.
            session.when_ready([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->proceed();
            });
        } else if (session.line_waiting()) {
            // The turn ends with this connection (its queue does), so it may hold `this`; held on while it runs.
            turns.push([this] {
                auto self = shared_from_this();
                if (socket.is_open()) run_one();
            });
        } else {
            read();
        }
    }

    // One turn: the next command of the waiting line.
    void run_one() {
        try {
            session.step(pending);
        } catch (const std::exception &e) {
            // One command's failure ends this connection, never the server.
            return close(std::string("closed: a command failed: ") + e.what());
        }
        if (pending.size() + writing.size() > net::kReplyBacklog)
            return close("closed: more than 1 MiB of unread replies");
        if (!replies.resize(pending.size() + writing.size()))
            return close("closed: unread replies while the buffers of all connections are full");
        write();
        proceed();
    }

    void write() {
        if (!writing.empty() || !socket.is_open()) return;
        if (pending.empty()) {
            if (input_done) close("closed by the client");
            return;
        }
        writing.swap(pending);
        boost::asio::async_write(socket, boost::asio::buffer(writing),
                                 [self = shared_from_this()](error_code ec, size_t) {
                                     self->writing.clear();
                                     self->replies.resize(self->pending.size());
                                     if (ec) return self->close(ec.message());
                                     self->write();
                                 });
    }

    void close(const std::string &why) {
        if (!socket.is_open()) return;
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        idle.cancel();
        turns.drop();  // the rest of its line never runs
        hold.release();
        server::log_line("connection from " + peer + " closed (" + why + ")");
        if (auto s = server.lock()) s->connections.erase(shared_from_this());
    }

    tcp::socket socket;
    net::Clients::Hold hold;  // its place, given back as it closes
    std::weak_ptr<ScpiServer::Impl> server;
    std::string peer;
    scpi::Session session;
    server::Scheduler::Queue turns;  // its commands' turns
    std::chrono::seconds idle_timeout;
    boost::asio::steady_timer idle;
    std::array<char, 16384> input;
    std::string unread;  // the last read's bytes, taken up to `taken`
    size_t taken = 0;
    std::string pending, writing;
    bool input_done = false;
    net::BufferBudget::Share replies;  // the unread replies' bytes
};

net::Listener::Options ScpiServer::Impl::listener_options() {
    net::Listener::Options o;
    o.places = 1;
    o.accepted = [this](net::Accepted accepted) {
        if (stopped) return;
        auto c = std::make_shared<Connection>(std::move(accepted), weak_from_this(), instrument, options.idle_timeout,
                                              options.buffers);
        connections.insert(c);
        c->start();
    };
    o.refused = refuse;
    return o;
}

void ScpiServer::Impl::refuse(tcp::socket socket) {
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    boost::asio::async_write(*s, boost::asio::buffer(kTooManyClients, std::strlen(kTooManyClients)),
                             [s](error_code, size_t) {
                                 error_code ignored;
                                 s->shutdown(tcp::socket::shutdown_both, ignored);
                                 s->close(ignored);
                             });
}

ScpiServer::ScpiServer(boost::asio::io_context &io, server::Instrument &instrument, net::Clients &clients,
                       ScpiServerOptions options)
    : impl_(std::make_shared<Impl>(io, instrument, clients, options)) {}

ScpiServer::~ScpiServer() { stop(); }

void ScpiServer::start() { impl_->listener.start(impl_->options.listen, impl_->options.activated_fd); }

void ScpiServer::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->listener.stop();
    auto connections = impl_->connections;  // close() erases from the set
    for (const auto &c : connections) c->close("server stopping");
}

std::string ScpiServer::description() const {
    return "listening on " + net::endpoint_text(local_endpoint()) + ", slot " +
           std::to_string(int(impl_->instrument.default_slot())) + (impl_->instrument.read_only() ? ", read-only" : "") + ", " +
           common::opened_port().text();
}

tcp::endpoint ScpiServer::local_endpoint() const { return impl_->listener.local_endpoint(); }

size_t ScpiServer::clients() const { return impl_->connections.size(); }

}  // namespace tavlo::raw
