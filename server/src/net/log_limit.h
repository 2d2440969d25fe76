// Log lines about refusals and failures that an attacker can cause at will: at most one a second, with the
// count of those left out, so a flood cannot fill the journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavlo::net {

class LogLimit {
public:
    using Clock = std::chrono::steady_clock;

    // The text to log now (with how many were left out since the last one), or "" to leave this one out.
    std::string pass(const std::string &text, Clock::time_point now = Clock::now()) {
        if (logged_ && now - last_ < std::chrono::seconds(1)) {
            ++left_out_;
            return {};
        }
        std::string out = text;
        if (left_out_) out += " (and " + std::to_string(left_out_) + " more like it left out)";
        logged_ = true;
        last_ = now;
        left_out_ = 0;
        return out;
    }

private:
    bool logged_ = false;
    Clock::time_point last_{};
    uint64_t left_out_ = 0;
};

}  // namespace tavlo::net
