// The journal tavlo-scpid keeps in its --state-dir: entries queue here on the event loop's thread and a writer
// thread commits them to the file (tavlo_journal/journal_db.h) in batches, every commit_interval at the latest,
// so a killed server or a power cut loses at most that much. The loop never waits for the disk: the queue is
// bounded, ordinary entries beyond it are dropped and counted (an entry says how many), safety entries (trips,
// clears, protection, the server's start and exit) always wait their turn. Who adds what is the instrument's rule
// (instrument/instrument.h); this file only keeps.
#pragma once

#include "instrument/client.h"

#include "tavlo_journal/journal_db.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tavlo::server {

class Journal {
public:
    struct Options {
        std::string path;  // the database file
        journal::Retention retention{};
        std::chrono::milliseconds commit_interval{250};
        size_t max_queued = 10000;
        std::chrono::seconds prune_interval{60};
    };

    // Opens (makes) the file and prunes it; throws common::Error naming the file.
    explicit Journal(Options options);
    // Commits whatever is queued, then stops the writer.
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    const std::string &path() const { return options_.path; }
    const Options &options() const { return options_; }

    // Queues e (stamped now when e.t is 0).
    void add(journal::Entry e, bool safety = false);
    // e's who: the client's front end, address and link; the server itself when client is null.
    static void set_who(journal::Entry &e, const Client *client, std::string_view server_part = "server");

    // A sequence of settings started or ended (outcome: "done", "stopped", a failure's text): the sequence engine
    // tells it here, with the client that ran it.
    void sequence(const Client &client, std::string_view name, bool started, std::string_view outcome = {});

    // Waits up to timeout until everything queued before this call is committed; false when it was not.
    bool sync(std::chrono::milliseconds timeout);
    // A page of entries, committed ones (sync first to see the latest). Throws common::Error.
    journal::Page query(const journal::Filter &filter);

    uint64_t dropped() const;
    uint64_t commits() const;

private:
    void run(journal::Database db);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, committed_;
    std::deque<journal::Entry> queue_;
    uint64_t queued_total_ = 0, committed_total_ = 0;  // entries ever queued, ever taken and written (or lost)
    uint64_t dropped_ = 0, dropped_unsaid_ = 0, commits_ = 0;
    bool stopping_ = false, wake_now_ = false;
    std::optional<journal::Database> reader_;  // the loop's own connection
    std::thread writer_;
};

}  // namespace tavlo::server
