// How many error lines one client may put in the log: kBurst a second, the rest counted. One client's flood of
// bad commands (100,000 lines in a few seconds) must neither fill the journal nor hide the others' lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavlo::server {

class ClientLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kBurst = 10;
    static constexpr std::chrono::seconds kWindow{1};

    // True when this client's line goes in the log now.
    bool pass(const std::string &client, Clock::time_point now);
    // For every client whose window has ended with lines left out: "client X: N more errors left out of the
    // log (at most 10 a second per client)". Forgets clients quiet for a window.
    std::vector<std::string> summaries(Clock::time_point now);
    bool pending() const { return !clients_.empty(); }

private:
    struct Window {
        Clock::time_point start;
        unsigned passed = 0;
        uint64_t left_out = 0;
    };
    std::map<std::string, Window> clients_;
};

}  // namespace tavlo::server
