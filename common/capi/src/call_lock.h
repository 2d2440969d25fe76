// The library's one lock: the adapter under it is one per process and not thread-safe, so every call that reaches
// the board runs alone. Fair: waiting threads get it in the order they asked, so a thread calling in a loop never
// starves the others (a plain mutex lets the releasing thread take it straight back).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavlo::capi {

class FairLock {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const uint64_t ticket = next_++;
        if (ticket != serving_) turn_.wait(guard, [&] { return ticket == serving_; });
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        ++serving_;
        if (next_ != serving_) turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the ticket the next caller takes
    uint64_t serving_ = 0;  // the ticket whose turn it is
};

FairLock &call_lock();

}  // namespace tavlo::capi
