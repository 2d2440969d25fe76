// The mDNS/DNS-SD announcement of tavlo-scpid, published through the local
// avahi-daemon. It lives exactly as long as this object: stop() (or the
// destructor) withdraws it, and the daemon withdraws it by itself if the
// process dies.
#pragma once

#include "discovery/announcement.h"

#include <functional>
#include <memory>
#include <string>

namespace tavlo::discovery {

class Mdns {
public:
    // Log lines ("mDNS: ..."); called from Avahi's own thread as well.
    using Log = std::function<void(const std::string &)>;

    explicit Mdns(Log log);
    ~Mdns();
    Mdns(const Mdns &) = delete;
    Mdns &operator=(const Mdns &) = delete;

    // Publishes the announcement on Avahi's thread. Without avahi-daemon it
    // logs one line and announces once the daemon appears; a name taken on the
    // network is replaced by Avahi's alternative ("... #2"). Never throws for
    // the daemon's sake: discovery is a convenience, serving is the job.
    void start(Announcement announcement);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::discovery
