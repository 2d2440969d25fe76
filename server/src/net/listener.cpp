// Accepting connections for every front end.
#include "net/listener.h"
#include "log/log.h"

#include "net/endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace tavlo::net {

using boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// The setsockopt results are not checked, so a socket that no longer takes options stays as it was
// accepted. With the defaults, a silent peer is noticed after 30 + 3 x 10 = 60 s.
void keep_alive(tcp::socket &socket, const KeepAlive &keepalive) {
    int fd = socket.native_handle();
    int on = 1, idle = int(keepalive.idle.count()), interval = int(keepalive.interval.count()), count = keepalive.count;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Takes descriptor 3, the first one passed under socket activation, only when LISTEN_PID names
// this process and LISTEN_FDS is at least 1. The variables are cleared in either case.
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

// Shared ownership lets each pending accept and retry wait keep Impl alive through self after the
// Listener is gone; stopped tells those late handlers to do nothing.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    Impl(boost::asio::io_context &io, Clients &clients, Options options)
        : clients(clients), options(std::move(options)), acceptor(io), retry(io) {}

    // One accept is pending at a time: the handler either starts the next one after take, or arms
    // retry, which starts it after 100 ms. Closing the acceptor in stop ends the pending one with
    // operation_aborted.
    void accept() {
        acceptor.async_accept(peer, [self = shared_from_this()](error_code ec, tcp::socket socket) {
            if (self->stopped || ec == boost::asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors and the like: listen on after a pause, so the loop does not spin while the
                // connections stay.
                self->log(self->accept_log, "accept failed: " + ec.message() + " (retrying every 100 ms)");
                self->retry.expires_after(std::chrono::milliseconds(100));
                self->retry.async_wait([self](error_code e) {
                    if (!e && !self->stopped) self->accept();
                });
                return;
            }
            self->take(std::move(socket));
            self->accept();
        });
    }

    // Each connection asks for 1 connection and options.places at peer's counted address. The Hold
    // moves into Accepted, so the front end gives the counts back when it drops that hold.
    void take(tcp::socket socket) {
        keep_alive(socket);
        std::string why;
        auto hold = clients.get().take(peer.address(), 1, options.places, why);
        if (!hold) return refuse(std::move(socket), peer, why);
        if (options.accepted) options.accepted(Accepted{std::move(socket), peer, std::move(*hold)});
    }

    // With refused set, the front end gets the socket to send its last word and close it;
    // otherwise it is closed here at once. The log line goes through refusal_log: at most one a
    // second, with the count of those left out.
    void refuse(tcp::socket socket, const tcp::endpoint &from, const std::string &why) {
        log(refusal_log, "connection from " + endpoint_text(from) + " refused: " + why);
        if (options.refused) return options.refused(std::move(socket));
        error_code ignored;
        socket.close(ignored);
    }

    // An empty line from pass means this one was left out of the log.
    void log(LogLimit &limit, const std::string &text) {
        std::string line = limit.pass(text);
        if (!line.empty()) server::log_line(options.log_name + line);
    }

    std::reference_wrapper<Clients> clients;
    Options options;
    tcp::acceptor acceptor;
    tcp::endpoint peer;  // filled by each accept
    boost::asio::steady_timer retry;
    // Separate limits, so a burst of refusals cannot keep an accept failure out of the log, nor
    // the other way round.
    LogLimit accept_log, refusal_log;
    bool stopped = false;
};

Listener::Listener(boost::asio::io_context &io, Clients &clients, Options options)
    : impl_(std::make_shared<Impl>(io, clients, std::move(options))) {}

// Closing the acceptor ends the pending accept; Impl itself lives on until that handler has run.
Listener::~Listener() { stop(); }

// An activated socket is taken as it is, with no bind or listen. getsockname supplies its family,
// so assign gets the matching protocol.
void Listener::start(const tcp::endpoint &at, int activated_fd) {
    tcp::acceptor &a = impl_->acceptor;
    if (activated_fd >= 0) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(activated_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw boost::system::system_error(error_code(errno, boost::system::system_category()),
                                              "socket from systemd");
        a.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), activated_fd);
    } else {
        a.open(at.protocol());
        a.set_option(tcp::acceptor::reuse_address(true));
        a.bind(at);
        a.listen();
    }
    impl_->accept();
}

// stopped makes a second call do nothing, so the destructor after an explicit stop is harmless.
// Connections already handed out are left open.
void Listener::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
}

tcp::endpoint Listener::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

// Goes through the same log limit and last word as a refusal by the Clients limits.
void Listener::refuse(tcp::socket socket, const tcp::endpoint &peer, const std::string &why) {
    impl_->refuse(std::move(socket), peer, why);
}

}  // namespace tavlo::net
