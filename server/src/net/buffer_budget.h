// The bytes that connections buffer (records and lines not yet handled, replies not yet read) beyond what each
// may hold on its own, counted against one budget for the whole server: many connections sending huge records at
// once cannot make it grow without bound.
#pragma once

#include <cstddef>
#include <memory>

namespace tavlo::net {

// Every connection may buffer this much on its own (a whole 64 KiB VXI-11 write and a read in progress).
inline constexpr size_t kOwnBuffer = 96 * 1024;
// What all connections together may buffer beyond their own.
inline constexpr size_t kSharedBuffers = 8 * 1024 * 1024;

class BufferBudget {
    struct State {
        size_t total, used = 0;
    };

public:
    // One connection's buffered bytes; what it takes beyond kOwnBuffer comes from the budget, and goes back when
    // it shrinks or the share is destroyed.
    class Share {
    public:
        Share() = default;
        explicit Share(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Share(const Share &) = delete;
        Share &operator=(const Share &) = delete;
        ~Share() { resize(0); }

        // The connection now buffers bytes: false (and nothing changes) when the budget cannot cover them.
        bool resize(size_t bytes) {
            size_t want = bytes > kOwnBuffer ? bytes - kOwnBuffer : 0;
            if (!state_) return true;
            if (want > taken_ && state_->used + (want - taken_) > state_->total) return false;
            state_->used = state_->used - taken_ + want;
            taken_ = want;
            return true;
        }

    private:
        std::shared_ptr<State> state_;
        size_t taken_ = 0;
    };

    explicit BufferBudget(size_t total = kSharedBuffers) : state_(std::make_shared<State>(State{total})) {}

    Share share() const { return Share(state_); }
    size_t used() const { return state_->used; }
    size_t total() const { return state_->total; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavlo::net
