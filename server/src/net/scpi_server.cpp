// SCPI over TCP with Asio: one event loop, non-blocking sockets, one Session
// per connection.
#include "net/scpi_server.h"

#include "net/endpoint.h"

#include "scpi/session.h"

#include "net/log_limit.h"
#include "net/reply_backlog.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <set>

namespace tavlo::net {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

int take_activated_socket() {
    const char *pid = std::getenv("LISTEN_PID");
    const char *fds = std::getenv("LISTEN_FDS");
    int fd = -1;
    if (pid && fds && std::strtol(pid, nullptr, 10) == long(getpid()) && std::strtol(fds, nullptr, 10) >= 1) fd = 3;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return fd;
}

namespace {

std::string peer_text(const tcp::socket &s) {
    error_code ec;
    auto peer = s.remote_endpoint(ec);
    return ec ? "?" : endpoint_text(peer);
}

}  // namespace

struct Connection;

struct ScpiServer::Impl : std::enable_shared_from_this<ScpiServer::Impl> {
    Impl(boost::asio::io_context &io, server::BoardAccess &board, ScpiServerOptions options)
        : io(io), board(board), options(options), acceptor(io), retry(io) {}

    void accept();
    void refuse(tcp::socket socket);
    // Clients with a command waiting take turns, one command each, so one
    // client's long line keeps another waiting for one command at most.
    void schedule(const std::shared_ptr<Connection> &c);
    void post_turn();
    void turn();

    boost::asio::io_context &io;
    server::BoardAccess &board;
    ScpiServerOptions options;
    tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    std::set<std::shared_ptr<Connection>> connections;
    std::deque<std::weak_ptr<Connection>> ready;
    bool turn_posted = false;
    LogLimit refusal_log;
    bool stopped = false;
};

// One client: reads whatever arrives, runs complete lines one command per
// turn, writes replies while it goes on, so a client that does not read its
// replies only fills its own queue. While a line waits to run nothing more
// is read: a client that sends faster than it is served is held back by TCP.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, std::weak_ptr<ScpiServer::Impl> server, server::BoardAccess &board,
               std::chrono::seconds idle_timeout)
        : socket(std::move(s)),
          server(std::move(server)),
          session(board),
          peer(peer_text(socket)),
          idle_timeout(idle_timeout),
          idle(socket.get_executor()) {
        session.set_client(peer);
    }

    void start() {
        std::cerr << "tavlo-scpid: connection from " << peer << " opened" << std::endl;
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
        if (session.line_waiting()) {
            if (auto s = server.lock()) s->schedule(shared_from_this());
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
        if (pending.size() + writing.size() > kReplyBacklog)
            return close("closed: more than 1 MiB of unread replies");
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
        std::cerr << "tavlo-scpid: connection from " << peer << " closed (" << why << ")" << std::endl;
        if (auto s = server.lock()) s->connections.erase(shared_from_this());
    }

    tcp::socket socket;
    std::weak_ptr<ScpiServer::Impl> server;
    scpi::Session session;
    std::string peer;
    std::chrono::seconds idle_timeout;
    boost::asio::steady_timer idle;
    std::array<char, 16384> input;
    std::string unread;  // the last read's bytes, taken up to `taken`
    size_t taken = 0;
    std::string pending, writing;
    bool input_done = false;
};

void ScpiServer::Impl::schedule(const std::shared_ptr<Connection> &c) {
    ready.push_back(c);
    if (!turn_posted) post_turn();
}

void ScpiServer::Impl::post_turn() {
    turn_posted = true;
    // Through the loop's queue, so whatever other clients sent meanwhile is read before the next turn.
    boost::asio::post(io, [self = shared_from_this()] {
        self->turn_posted = false;
        self->turn();
    });
}

void ScpiServer::Impl::turn() {
    if (stopped) return;
    while (!ready.empty()) {
        std::shared_ptr<Connection> c = ready.front().lock();
        ready.pop_front();
        if (!c || !c->socket.is_open()) continue;
        c->run_one();  // schedules it again while its line has commands left
        break;
    }
    if (!ready.empty() && !turn_posted) post_turn();
}

void ScpiServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (self->stopped) return;
        if (!ec) {
            size_t others = self->options.other_clients ? self->options.other_clients() : 0;
            if (self->connections.size() + others >= self->options.max_clients) {
                self->refuse(std::move(socket));
            } else {
                auto c = std::make_shared<Connection>(std::move(socket), self, self->board, self->options.idle_timeout);
                self->connections.insert(c);
                c->start();
            }
        } else if (ec == boost::asio::error::operation_aborted) {
            return;
        } else {
            // Out of descriptors and the like: listen on after a pause, so
            // the loop does not spin while the connections stay.
            std::cerr << "tavlo-scpid: accept failed: " << ec.message() << std::endl;
            self->retry.expires_after(std::chrono::milliseconds(100));
            self->retry.async_wait([self](error_code e) {
                if (!e && !self->stopped) self->accept();
            });
            return;
        }
        self->accept();
    });
}

void ScpiServer::Impl::refuse(tcp::socket socket) {
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    std::string line = refusal_log.pass("client " + peer_text(*s) + " refused: too many clients (" +
                                        std::to_string(options.max_clients) + ")");
    if (!line.empty()) std::cerr << "tavlo-scpid: " << line << std::endl;
    boost::asio::async_write(*s, boost::asio::buffer(kTooManyClients, std::strlen(kTooManyClients)),
                             [s](error_code, size_t) {
                                 error_code ignored;
                                 s->shutdown(tcp::socket::shutdown_both, ignored);
                                 s->close(ignored);
                             });
}

ScpiServer::ScpiServer(boost::asio::io_context &io, server::BoardAccess &board, ScpiServerOptions options)
    : impl_(std::make_shared<Impl>(io, board, options)) {}

ScpiServer::~ScpiServer() { stop(); }

void ScpiServer::start(int activated_fd) {
    tcp::acceptor &a = impl_->acceptor;
    if (activated_fd >= 0) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(activated_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw boost::system::system_error(error_code(errno, boost::system::system_category()),
                                              "socket from systemd");
        a.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), activated_fd);
    } else {
        a.open(impl_->options.listen.protocol());
        a.set_option(tcp::acceptor::reuse_address(true));
        a.bind(impl_->options.listen);
        a.listen();
    }
    impl_->accept();
}

void ScpiServer::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
    auto connections = impl_->connections;  // close() erases from the set
    for (const auto &c : connections) c->close("server stopping");
}

tcp::endpoint ScpiServer::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

size_t ScpiServer::clients() const { return impl_->connections.size(); }

}  // namespace tavlo::net
