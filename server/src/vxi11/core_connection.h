// A connection to the VXI-11 core channel: its calls one at a time, the links
// it created, the one call that may wait (for the lock or for a reply), its
// interrupt channel.
#pragma once

#include "intr_channel.h"
#include "link.h"
#include "rpc_connection.h"
#include "server_impl.h"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <optional>

namespace tavlo::vxi11 {

class CoreConnection : public RpcConnection {
public:
    CoreConnection(net::Accepted accepted, std::weak_ptr<Server::Impl> server, const ConnectionLimits &limits);

    // The wait in progress, if any: for the lock or for a reply.
    bool waiting_for_lock() const { return wait_ && wait_->lock; }
    uint64_t wait_order() const { return wait_ ? wait_->order : 0; }
    long waiting_link() const { return wait_ ? wait_->lid : 0; }
    // Ends the wait with error (kNoError: the lock is free for it now).
    void end_wait(long error);

protected:
    void handle(std::string record) override;
    void closed() override;

private:
    struct Wait {
        long lid;
        bool lock;
        uint64_t order;
        std::function<void(long)> then;
    };

    std::shared_ptr<CoreConnection> self() { return std::static_pointer_cast<CoreConnection>(shared_from_this()); }
    // The link a call names (nullptr: none); it is in use, so its idle time starts again.
    Link *find(long lid);
    // Closes the links that had no call for the idle timeout (but the one waiting), and watches the others.
    void watch_links();
    // Runs then(kNoError) once link lid may act: at once when the lock is free or its own; else then(kDeviceLocked)
    // at once, or after lock_timeout ms when flags ask to wait for it (kAbort when aborted meanwhile).
    void with_lock(long lid, long flags, unsigned long lock_timeout, std::function<void(long)> then);
    void wait(long lid, bool lock, unsigned long ms, std::function<void(long)> then);
    // After a call on link lid: its service request, the activity hook.
    void after(long lid);
    void drop_link(long lid, const std::string &why = "");

    void error_reply(uint32_t xid, long error);
    void on_create(uint32_t xid, CallMessage &call);
    void on_write(uint32_t xid, CallMessage &call);
    void on_read(uint32_t xid, CallMessage &call);
    void on_generic(uint32_t xid, uint32_t proc, CallMessage &call);
    void on_lock(uint32_t xid, CallMessage &call);
    void on_unlock(uint32_t xid, CallMessage &call);
    void on_enable_srq(uint32_t xid, CallMessage &call);
    void on_destroy(uint32_t xid, CallMessage &call);
    void on_create_intr(uint32_t xid, CallMessage &call);
    void on_destroy_intr(uint32_t xid, CallMessage &call);

    std::weak_ptr<Server::Impl> server_;
    std::map<long, Link> links_;
    std::optional<Wait> wait_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<IntrChannel> intr_;
    std::map<long, std::chrono::steady_clock::time_point> used_;  // each link's last call
    std::chrono::seconds idle_timeout_;
    boost::asio::steady_timer link_timer_;
    bool watching_links_ = false;
};

}  // namespace tavlo::vxi11
