// Link numbers that a client cannot guess: 1, 2, 3, ... through a permutation of 1 .. 2^31 - 1 keyed at random
// when the server starts. No number comes twice (not before 2^31 - 1 links), none is 0, each fits the protocol's
// 32-bit long, and the numbers a client is given say nothing useful about the others'.
#pragma once

#include <array>
#include <cstdint>
#include <random>

namespace tavlo::vxi11 {

class LinkNumbers {
public:
    static constexpr uint32_t kLast = 0x7fffffff;  // the largest positive 32-bit long
    using Keys = std::array<uint64_t, 8>;          // one a round

    // Keys from the system's random source.
    LinkNumbers() {
        std::random_device random;
        for (uint64_t &k : keys_) k = (uint64_t(random()) << 32) ^ random();
    }
    explicit LinkNumbers(const Keys &keys) : keys_(keys) {}

    // The next number, in 1 .. kLast.
    uint32_t next() {
        count_ = count_ >= kLast ? 1 : count_ + 1;
        // Cycle walking: the permutation of 32-bit words, applied again until it lands in 1 .. kLast, is a
        // permutation of 1 .. kLast (about two rounds of it on average).
        uint32_t n = permute(count_);
        while (n == 0 || n > kLast) n = permute(n);
        return n;
    }

private:
    // A Feistel network over the word's two halves, its round function a 64-bit mixer (SplitMix64's finaliser)
    // of the round's key and the right half: a bijection of 32-bit words for any keys.
    uint32_t permute(uint32_t x) const {
        uint32_t left = x >> 16, right = x & 0xffff;
        for (uint64_t key : keys_) {
            uint64_t z = key ^ right;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
            z ^= z >> 31;
            uint32_t mixed = (left ^ uint32_t(z >> 16)) & 0xffff;
            left = right;
            right = mixed;
        }
        return (left << 16) | right;
    }

    Keys keys_{};
    uint32_t count_ = 0;
};

}  // namespace tavlo::vxi11
