// Per-client windows of kWindow: the first kBurst lines of a window pass, the others are counted and summed up
// once the window ends.
#include "log/client_limit.h"

namespace tavlo::server {

namespace {

std::string summary(const std::string &client, uint64_t left_out) {
    return "client " + client + ": " + std::to_string(left_out) + " more error" + (left_out == 1 ? "" : "s") +
           " left out of the log (at most " + std::to_string(ClientLimit::kBurst) + " a second per client)";
}

}  // namespace

bool ClientLimit::pass(const std::string &client, Clock::time_point now) {
    auto [it, fresh] = clients_.try_emplace(client);
    Window &w = it->second;
    if (fresh || now - w.start >= kWindow) {
        // A window that ended with lines left out is summed up by summaries() before it is reused.
        if (!fresh && w.left_out) return ++w.left_out, false;
        w = Window{now};
    }
    if (w.passed < kBurst) return ++w.passed, true;
    ++w.left_out;
    return false;
}

std::vector<std::string> ClientLimit::summaries(Clock::time_point now) {
    std::vector<std::string> out;
    for (auto it = clients_.begin(); it != clients_.end();) {
        Window &w = it->second;
        if (now - w.start < kWindow) {
            ++it;
        } else if (w.left_out) {
            out.push_back(summary(it->first, w.left_out));
            w = Window{now};
            ++it;
        } else {
            it = clients_.erase(it);
        }
    }
    return out;
}

}  // namespace tavlo::server
