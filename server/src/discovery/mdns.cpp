// The mDNS/DNS-SD announcement through Avahi's client API, on Avahi's
// threaded poll: its callbacks run on a thread of their own, so the
// server's event loop never waits for the daemon.
#include "discovery/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

namespace tavlo::discovery {

namespace {

// The interface that carries the address, so a server bound to one address
// is announced only where it can be reached; unspecified: every interface.
AvahiIfIndex interface_of(const boost::asio::ip::address &address) {
    if (address.is_unspecified()) return AVAHI_IF_UNSPEC;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return AVAHI_IF_UNSPEC;
    AvahiIfIndex found = AVAHI_IF_UNSPEC;
    for (ifaddrs *a = list; a && found == AVAHI_IF_UNSPEC; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        if (a->ifa_addr->sa_family == AF_INET && address.is_v4()) {
            auto bytes = address.to_v4().to_bytes();
            if (std::memcmp(&reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, bytes.data(), bytes.size()) == 0)
                found = AvahiIfIndex(if_nametoindex(a->ifa_name));
        } else if (a->ifa_addr->sa_family == AF_INET6 && address.is_v6()) {
            auto bytes = address.to_v6().to_bytes();
            if (std::memcmp(&reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr, bytes.data(), bytes.size()) == 0)
                found = AvahiIfIndex(if_nametoindex(a->ifa_name));
        }
    }
    freeifaddrs(list);
    return found == 0 ? AVAHI_IF_UNSPEC : found;
}

AvahiProtocol protocol_of(const boost::asio::ip::address &address) {
    if (address.is_unspecified()) return AVAHI_PROTO_UNSPEC;
    return address.is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_INET6;
}

}  // namespace

struct Mdns::Impl {
    Log log;
    Announcement announcement;
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    AvahiStringList *txt = nullptr;
    bool said_waiting = false;

    ~Impl() { avahi_string_list_free(txt); }

    void say(const std::string &line) {
        if (log) log("mDNS: " + line);
    }

    // NO_FAIL: without the daemon the client waits for it (state CONNECTING)
    // instead of failing, so a daemon started after the server still gets the announcement.
    bool connect() {
        int error = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, on_client, this, &error);
        if (!client)
            say(error == AVAHI_ERR_NO_DAEMON ? "not announced: avahi-daemon is not running"
                                             : std::string("not announced: ") + avahi_strerror(error));
        return client != nullptr;
    }

    static void on_client(AvahiClient *c, AvahiClientState state, void *self) {
        static_cast<Impl *>(self)->client_state(c, state);
    }

    void client_state(AvahiClient *c, AvahiClientState state) {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: publish(c); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)registered: the records follow it once it runs again.
            if (group) avahi_entry_group_reset(group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!said_waiting) say("avahi-daemon is not running; announcing once it starts");
            said_waiting = true;
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: a new client waits for it and announces again.
                say("avahi-daemon stopped; announcing again once it runs");
                avahi_client_free(c);
                client = nullptr;
                group = nullptr;
                said_waiting = true;
                connect();
            } else {
                say(std::string("not announced: ") + avahi_strerror(avahi_client_errno(c)));
            }
            break;
        }
    }

    static void on_group(AvahiEntryGroup *g, AvahiEntryGroupState state, void *self) {
        static_cast<Impl *>(self)->group_state(g, state);
    }

    void group_state(AvahiEntryGroup *g, AvahiEntryGroupState state) {
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: {
            std::string what;
            for (const auto &s : announcement.services)
                what += (what.empty() ? "" : ", ") + s.type + " port " + std::to_string(s.port);
            say("announced '" + announcement.name + "' (" + what + ")");
            break;
        }
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another instrument has this name on the network.
            rename();
            avahi_entry_group_reset(g);
            publish(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            say(std::string("not announced: ") + avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    // Avahi's alternative name: "NAME #2", then "NAME #3", and so on.
    void rename() {
        char *next = avahi_alternative_service_name(announcement.name.c_str());
        say("the name '" + announcement.name + "' is taken; trying '" + next + "'");
        announcement.name = next;
        avahi_free(next);
    }

    void publish(AvahiClient *c) {
        if (!group) group = avahi_entry_group_new(c, on_group, this);
        if (!group) {
            say(std::string("not announced: ") + avahi_strerror(avahi_client_errno(c)));
            return;
        }
        if (!avahi_entry_group_is_empty(group)) return;
        for (;;) {
            int ret = 0;
            for (const auto &s : announcement.services) {
                ret = avahi_entry_group_add_service_strlst(group, interface_of(s.address), protocol_of(s.address),
                                                           AvahiPublishFlags(0), announcement.name.c_str(),
                                                           s.type.c_str(), nullptr, nullptr, s.port, txt);
                if (ret < 0) break;
            }
            if (ret == AVAHI_ERR_COLLISION) {
                // A service of this host already has the name.
                rename();
                avahi_entry_group_reset(group);
                continue;
            }
            if (ret >= 0) ret = avahi_entry_group_commit(group);
            if (ret < 0) say(std::string("not announced: ") + avahi_strerror(ret));
            return;
        }
    }
};

Mdns::Mdns(Log log) : impl_(std::make_unique<Impl>()) { impl_->log = std::move(log); }

Mdns::~Mdns() { stop(); }

void Mdns::start(Announcement announcement) {
    stop();
    if (announcement.services.empty()) return;
    Impl &m = *impl_;
    m.announcement = std::move(announcement);
    avahi_string_list_free(m.txt);
    m.txt = nullptr;
    for (auto it = m.announcement.txt.rbegin(); it != m.announcement.txt.rend(); ++it)
        m.txt = avahi_string_list_add(m.txt, it->c_str());  // prepends: built backwards to keep the order
    m.said_waiting = false;
    m.poll = avahi_threaded_poll_new();
    if (!m.poll) {
        m.say("not announced: out of memory");
        return;
    }
    // The first callbacks run inside avahi_client_new, on this thread, before Avahi's thread starts.
    if (!m.connect() || avahi_threaded_poll_start(m.poll) < 0) {
        if (m.client) m.say("not announced: cannot start Avahi's thread");
        stop();
    }
}

void Mdns::stop() {
    Impl &m = *impl_;
    if (!m.poll) return;
    // Avahi's thread first, so no callback runs while the client goes; freeing
    // the client frees its entry group, and the daemon withdraws the records.
    avahi_threaded_poll_stop(m.poll);
    if (m.client) avahi_client_free(m.client);
    m.client = nullptr;
    m.group = nullptr;
    avahi_threaded_poll_free(m.poll);
    m.poll = nullptr;
}

}  // namespace tavlo::discovery
