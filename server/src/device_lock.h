// The board's exclusive lock, as a VXI-11 link takes it with device_lock: while
// a link holds it, only that link may change the board's settings (the
// instrument asks here; queries still answer, and switching off stays allowed
// to everyone). The lock ends with device_unlock, destroy_link or the link's
// connection closing.
#pragma once

#include <cstdint>
#include <string>

namespace tavlo::server {

class DeviceLock {
public:
    // Owner 0 is no link at all: raw connections and the web page, which never hold the lock.
    static constexpr uint64_t kNobody = 0;

    bool held() const { return holder_ != kNobody; }
    // True when someone other than owner holds the lock, so owner may not change the board.
    bool held_against(uint64_t owner) const { return held() && holder_ != owner; }
    uint64_t holder() const { return holder_; }

    // Takes the lock for owner; false when another owner holds it.
    bool acquire(uint64_t owner, std::string address) {
        if (held_against(owner) || owner == kNobody) return false;
        holder_ = owner;
        address_ = std::move(address);
        return true;
    }
    // Gives the lock up; false when owner did not hold it.
    bool release(uint64_t owner) {
        if (!held() || holder_ != owner) return false;
        holder_ = kNobody;
        address_.clear();
        return true;
    }

    // Why another client's change is refused while the lock is held.
    std::string refusal() const { return "the board is locked by the VXI-11 client at " + address_; }

private:
    uint64_t holder_ = kNobody;
    std::string address_;
};

}  // namespace tavlo::server
