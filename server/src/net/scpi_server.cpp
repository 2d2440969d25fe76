// SCPI over TCP with Asio: one event loop, non-blocking sockets, one Session
// per connection.
#include "net/scpi_server.h"

#include "net/endpoint.h"

#include "scpi/session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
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

    boost::asio::io_context &io;
    server::BoardAccess &board;
    ScpiServerOptions options;
    tcp::acceptor acceptor;
    boost::asio::steady_timer retry;
    std::set<std::shared_ptr<Connection>> connections;
    bool stopped = false;
};

// One client: reads whatever arrives, runs complete lines, writes replies
// while it goes on reading, so a client that does not read its replies
// only fills its own queue.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, std::weak_ptr<ScpiServer::Impl> server, server::BoardAccess &board)
        : socket(std::move(s)), server(std::move(server)), session(board), peer(peer_text(socket)) {
        session.set_client(peer);
    }

    void start() {
        std::cerr << "tavlo-scpid: connection from " << peer << " opened" << std::endl;
        read();
    }

    void read() {
        socket.async_read_some(boost::asio::buffer(input), [self = shared_from_this()](error_code ec, size_t n) {
            if (ec == boost::asio::error::eof) {
                // The client has finished sending: its replies still go out.
                self->input_done = true;
                if (self->writing.empty() && self->pending.empty()) self->close("closed by the client");
                return;
            }
            if (ec) return self->close(ec.message());
            self->session.feed(std::string_view(self->input.data(), n), self->pending);
            if (self->pending.size() + self->writing.size() > kMaxUnreadReplies)
                return self->close("closed: more than 1 MiB of unread replies");
            self->write();
            self->read();
        });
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
        std::cerr << "tavlo-scpid: connection from " << peer << " closed (" << why << ")" << std::endl;
        if (auto s = server.lock()) s->connections.erase(shared_from_this());
    }

    tcp::socket socket;
    std::weak_ptr<ScpiServer::Impl> server;
    scpi::Session session;
    std::string peer;
    std::array<char, 16384> input;
    std::string pending, writing;
    bool input_done = false;
};

void ScpiServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (self->stopped) return;
        if (!ec) {
            size_t others = self->options.other_clients ? self->options.other_clients() : 0;
            if (self->connections.size() + others >= self->options.max_clients) {
                self->refuse(std::move(socket));
            } else {
                auto c = std::make_shared<Connection>(std::move(socket), self, self->board);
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
    std::cerr << "tavlo-scpid: client " << peer_text(*s) << " refused: too many clients (" << options.max_clients << ")"
              << std::endl;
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
