// The process's one link to the owner of its bus, and the choice at open between it and the adapter.
#include "tavlo_common/owner.h"

#include "owner_socket.h"
#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"
#include "tavlo_common/local_place.h"

#include <korvan.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tavlo::common::owner {
namespace {

// A scan of 256 slots on a slow bus takes seconds; an owner silent for this long is taken as gone.
constexpr int kAnswerMs = 60000;
// After the adapter named an owner: how long its socket may take to appear (a server that is starting).
constexpr auto kStartingOwner = std::chrono::milliseconds(500);

struct Link {
    Connected connection;
    PortInfo port;       // the owner's port, the owner set
    std::string broken;  // why the link cannot go on; empty while it can
};

std::optional<Link> &link() {
    static std::optional<Link> l;
    return l;
}

void drop_link() {
    if (link() && link()->connection.fd >= 0) ::close(link()->connection.fd);
    link().reset();
}

void take(Connected c) {
    PortInfo port = c.info.port;
    link() = Link{std::move(c), std::move(port), ""};
    // Nothing this process kept of a board belongs to the owner's.
    memory::forget_all();
}

[[noreturn]] void break_link(const std::string &why) {
    Link &l = link().value();
    l.broken = "the link to " + l.port.owner->text() + ", which owns the bus, broke (" + why +
               "): nothing more goes through it; open the port again";
    if (l.connection.fd >= 0) ::close(l.connection.fd);
    l.connection.fd = -1;
    throw Error(Fault::Failed, l.broken);
}

// The owner's pid in the adapter's refusal of an owned bus ("... is owned by tavlo-scpid (pid 4242)").
std::optional<int32_t> owner_named(const Error &e) {
    if (!e.call() || e.call()->status != KORVAN_E_BUSY) return std::nullopt;
    const std::string &m = e.call()->message;
    size_t at = m.rfind("(pid ");
    if (at == std::string::npos) return std::nullopt;
    long pid = std::strtol(m.c_str() + at + 5, nullptr, 10);
    return pid > 0 ? std::optional<int32_t>(int32_t(pid)) : std::nullopt;
}

}  // namespace

void open_port(const std::optional<std::string> &port) {
    drop_link();
    const char *text = port ? port->c_str() : std::getenv("KORVAN_PORT");
    std::optional<std::string> name = local::socket_name(text);
    // The owner's socket first: a service's board is the users' board (the shared simulated bus of the service's
    // user, which the users' own opens would never meet).
    if (name)
        if (auto c = find(*name)) {
            if (port) setenv("KORVAN_PORT", port->c_str(), 1);  // where the port text is kept, as open_adapter does
            return take(std::move(*c));
        }
    try {
        open_adapter(port);
    } catch (const Error &e) {
        std::optional<int32_t> pid = owner_named(e);
        if (!pid) throw;
        // An owner starting up publishes its socket just after its claim; one with its socket named after another
        // spelling of the bus is found by its pid.
        auto until = std::chrono::steady_clock::now() + kStartingOwner;
        for (;;) {
            std::optional<Connected> c = name ? find(*name) : std::nullopt;
            if (!c || c->info.port.owner->pid != *pid) {
                if (c) ::close(c->fd);
                c = find_owner(*pid);
            }
            if (c) return take(std::move(*c));
            if (std::chrono::steady_clock::now() >= until) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

bool link_if_serving(const std::optional<std::string> &port) {
    drop_link();
    std::optional<std::string> name = local::socket_name(port ? port->c_str() : std::getenv("KORVAN_PORT"));
    if (!name) return false;
    std::optional<Connected> c = find(*name);
    if (!c) return false;
    take(std::move(*c));
    return true;
}

const PortInfo *port() { return link() ? &link()->port : nullptr; }

std::string call(const local::Request &request) {
    Link &l = link().value();
    if (!l.broken.empty()) throw Error(Fault::Failed, l.broken);
    try {
        return exchange(l.connection.fd, local::encode(request), kAnswerMs);
    } catch (const Broken &b) {
        break_link(b.why);
    }
}

void nonsense(const local::ProtocolError &e) { break_link(std::string("a reply that makes no sense: ") + e.what()); }

}  // namespace tavlo::common::owner
