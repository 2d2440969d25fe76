// Registration with rpcbind: its own calls over rpcbind's local socket (as libtirpc's rpcb_set makes them, but
// each bounded by half a second, since they run on the event loop), retried on the loop.
#include "portmap.h"
#include "log/log.h"

#include "rpc_message.h"
#include "vxi11.h"

#include <fcntl.h>
#include <pthread.h>
#include <rpc/rpc.h>
#include <rpc/rpcb_prot.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace tavlo::vxi11 {

namespace {

// A local rpcbind answers in microseconds; one that does not answer within this is taken as absent.
constexpr timeval kCallTimeout{0, 500000};

// A portmapper that goes away in the middle of a call must not end the server with SIGPIPE (libtirpc writes with
// write(2)): blocked on this thread while the call runs, and one raised meanwhile taken before it is unblocked.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (!was_pending_) {
            timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

// One connection to rpcbind's local socket, where it knows the caller (its user) for SET and UNSET. Every call
// answers nullopt when rpcbind does not (not running, or not within kCallTimeout); after one such call the
// connection is given up.
class Rpcbind {
public:
    Rpcbind() {
        int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_LOCAL;
        std::strncpy(address.sun_path, _PATH_RPCBINDSOCK, sizeof address.sun_path - 1);
        // Non-blocking, so a portmapper that accepts no more connections is no wait either.
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            return;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        netbuf where{sizeof address, sizeof address, &address};
        client_ = clnt_vc_create(fd, &where, RPCBPROG, RPCBVERS, 0, 0);
        if (!client_) {
            close(fd);
            return;
        }
        clnt_control(client_, CLSET_FD_CLOSE, nullptr);
    }
    ~Rpcbind() {
        if (client_) clnt_destroy(client_);
    }
    Rpcbind(const Rpcbind &) = delete;
    Rpcbind &operator=(const Rpcbind &) = delete;

    // The address registered for program and version over TCP ("" when none), from rpcbind's whole list (GETADDR
    // would merge the address with the caller's, which a local caller has none of).
    std::optional<std::string> tcp_address(uint32_t program, uint32_t version) {
        rpcblist_ptr list = nullptr;
        if (!call(RPCBPROC_DUMP, xdr_void_proc(), nullptr, xdr_proc(xdr_rpcblist_ptr), &list)) return std::nullopt;
        std::string found;
        for (rpcblist_ptr at = list; at; at = at->rpcb_next) {
            const rpcb &entry = at->rpcb_map;
            if (entry.r_prog == program && entry.r_vers == version && entry.r_netid &&
                std::strcmp(entry.r_netid, "tcp") == 0 && entry.r_addr)
                found = entry.r_addr;
        }
        xdr_free(xdr_proc(xdr_rpcblist_ptr), &list);
        return found;
    }
    // SET (netid "tcp", address uaddr) and UNSET (netid "tcp", or every netid for ""): whether rpcbind did it.
    std::optional<bool> set(uint32_t program, uint32_t version, const std::string &uaddr) {
        return change(RPCBPROC_SET, program, version, "tcp", uaddr);
    }
    std::optional<bool> unset(uint32_t program, uint32_t version, const char *netid) {
        return change(RPCBPROC_UNSET, program, version, netid, "");
    }

private:
    bool call(rpcproc_t proc, xdrproc_t in, void *args, xdrproc_t out, void *result) {
        if (!client_) return false;
        NoSigpipe guard;
        if (clnt_call(client_, proc, in, static_cast<char *>(args), out, static_cast<char *>(result), kCallTimeout) ==
            RPC_SUCCESS)
            return true;
        clnt_destroy(client_);
        client_ = nullptr;
        return false;
    }
    std::optional<bool> change(rpcproc_t proc, uint32_t program, uint32_t version, const char *netid,
                               const std::string &uaddr) {
        // The owner as rpcb_set sends it (rpcbind takes the caller's user from the socket itself).
        std::string owner = std::to_string(geteuid());
        rpcb args{program, version, const_cast<char *>(netid), const_cast<char *>(uaddr.c_str()), owner.data()};
        bool_t done = false;
        if (!call(proc, xdr_proc(xdr_rpcb), &args, xdr_proc(xdr_bool), &done)) return std::nullopt;
        return done != 0;
    }

    CLIENT *client_ = nullptr;
};

// The port of a universal address "h1.h2.h3.h4.p1.p2" ("?" when it is none).
std::string port_of(const std::string &uaddr) {
    size_t low = uaddr.rfind('.');
    size_t high = low == std::string::npos || low == 0 ? std::string::npos : uaddr.rfind('.', low - 1);
    if (high == std::string::npos) return "?";
    try {
        return std::to_string(std::stoul(uaddr.substr(high + 1, low - high - 1)) * 256 +
                              std::stoul(uaddr.substr(low + 1)));
    } catch (const std::exception &) {
        return "?";
    }
}

}  // namespace

PortmapRegistration::PortmapRegistration(boost::asio::io_context &io, unsigned short port)
    : port_(port), uaddr_("0.0.0.0." + std::to_string(port >> 8) + "." + std::to_string(port & 0xff)), timer_(io) {
    attempt();
    schedule();
}

void PortmapRegistration::schedule() {
    timer_.expires_after(kRetry);
    timer_.async_wait([this](const boost::system::error_code &ec) {
        if (ec) return;  // cancelled: this object is going
        if (state_ == State::Unregistered)
            attempt();
        else
            check();
        schedule();
    });
}

void PortmapRegistration::attempt() {
    Rpcbind rpcbind;
    auto previous = rpcbind.tcp_address(DEVICE_CORE, DEVICE_CORE_VERSION);
    // Unset before set: an entry that a server which crashed left behind (or another server's) makes a set fail.
    // The last server started is the one port 111 names.
    std::optional<bool> done;
    if (previous) {
        rpcbind.unset(DEVICE_CORE, DEVICE_CORE_VERSION, "");
        done = rpcbind.set(DEVICE_CORE, DEVICE_CORE_VERSION, uaddr_);
    }
    if (done && *done) {
        state_ = State::Registered;
        refusal_logged_ = false;
        std::string replaced;
        if (!previous->empty() && *previous != uaddr_)
            replaced = "; it replaces the entry for tcp port " + port_of(*previous) + " that was there";
        server::log_line("VXI-11 registered with the portmapper (program 395183 version 1, tcp port " +
                         std::to_string(port_) + ")" + replaced);
        return;
    }
    // One line until it works, however often it is tried.
    if (refusal_logged_) return;
    refusal_logged_ = true;
    if (!done)
        server::log_line("no portmapper took the VXI-11 registration (rpcbind is not running): trying again every " +
                         std::to_string(kRetry.count()) +
                         " s; until then VXI-11 clients that ask port 111 will not find this server, while raw SCPI "
                         "and the core channel's own port answer");
    else
        server::log_line(
            "no portmapper took the VXI-11 registration (rpcbind refused it: program 395183 registered "
            "by another user?): trying again every " +
            std::to_string(kRetry.count()) +
            " s; until then VXI-11 clients that ask port 111 will not find this server, while raw SCPI "
            "and the core channel's own port answer");
}

void PortmapRegistration::check() {
    Rpcbind rpcbind;
    auto current = rpcbind.tcp_address(DEVICE_CORE, DEVICE_CORE_VERSION);
    // rpcbind away for now: asked again next time (restarted with its saved state, it has the entry again).
    if (!current || *current == uaddr_) return;
    if (current->empty()) {
        // rpcbind lost it (restarted without its saved state), or the server that took it over is gone.
        auto done = rpcbind.set(DEVICE_CORE, DEVICE_CORE_VERSION, uaddr_);
        if (done && *done) {
            state_ = State::Registered;
            server::log_line("VXI-11 registered with the portmapper again (program 395183 version 1, tcp port " +
                             std::to_string(port_) + "): its entry was gone");
        }
        return;
    }
    if (state_ == State::TakenOver) return;
    state_ = State::TakenOver;
    server::log_line("VXI-11: the portmapper now names tcp port " + port_of(*current) +
                     " for program 395183 (a server started since?): left to it, registered again once it is gone");
}

PortmapRegistration::~PortmapRegistration() {
    timer_.cancel();
    if (state_ != State::Registered) return;
    // Only our own entry: one that a server started since registered is its own.
    Rpcbind rpcbind;
    auto current = rpcbind.tcp_address(DEVICE_CORE, DEVICE_CORE_VERSION);
    if (!current || *current != uaddr_) return;
    auto removed = rpcbind.unset(DEVICE_CORE, DEVICE_CORE_VERSION, "tcp");
    if (removed && *removed) server::log_line("VXI-11 registration with the portmapper removed");
}

}  // namespace tavlo::vxi11
