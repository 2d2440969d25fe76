// The server's one log. Lines go to standard error through a writer thread, so a sink that blocks (a full pipe,
// a stalled journald) never stops the event loop: ordinary lines are dropped and counted while the queue is
// full, safety lines (start, exit, trips, the safe state) always wait their turn, and a client's errors are
// limited per client with a count of those left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavlo::server {

// Every line starts "tavlo-scpid: ".
void log_line(const std::string &text);
void log_safety(const std::string &text);
// "client <client>: <text>", at most ClientLimit::kBurst a second per client.
void log_client_error(const std::string &client, const std::string &text);
// Waits up to timeout for every queued line to be written (at exit); false when the sink stayed blocked.
bool log_flush(std::chrono::milliseconds timeout);

// One log on one file descriptor; the functions above use a process-wide one on standard error.
class Logger {
public:
    struct Options {
        int fd = 2;
        size_t max_queued_bytes = 1 << 20;  // ordinary lines past this are dropped, not queued
        std::string prefix = "tavlo-scpid: ";
    };
    explicit Logger(Options options);
    // Flushes for at most a second; a writer still blocked then is left to the process's end.
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    void line(const std::string &text);
    void safety(const std::string &text);
    void client_error(const std::string &client, const std::string &text);
    bool flush(std::chrono::milliseconds timeout);
    // Ordinary lines dropped so far because the sink blocked.
    uint64_t dropped() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavlo::server
