// The journal's file: one SQLite database (journal.db in tavlo-scpid's --state-dir) with one row per entry. The
// server writes it (one writer, WAL, every commit synced); tavlo reads it, through the server or, without one,
// straight from the file, read-only. The schema, the filters and the retention live here alone.
#pragma once

#include "tavlo_common/quantities.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tavlo::journal {

// One thing that happened to the board or the server.
struct Entry {
    int64_t id = 0;
    double t = 0;                  // Unix seconds, UTC
    std::string event{};           // change, trip, clear, protection, lock, unlock, start, exit, sequence, dropped
    std::string front_end{};       // raw, vxi11, http, local; server, protection for the server's own doings
    std::string client{};          // "127.0.0.1", "user NAME pid N"; "" when there is none
    std::optional<int64_t> link{}; // the VXI-11 link
    std::optional<int> slot{};
    std::string kind{};            // analog, power, digital; "" for no channel
    std::optional<int> channel{};
    std::string quantity{};        // volt, curr, min, max, currmax, on; watchdog, watchdog_delay, temperature_limit
    std::optional<double> before{};  // nullopt: not known (or none)
    std::optional<double> after{};
    std::string detail{};          // words for what numbers do not say (a trip's cause, a sequence's name)
};

// Channels a reader asks about: the kind's listed channels, all of them when channels is empty.
struct ChannelFilter {
    common::Kind kind = common::Kind::Analog;
    std::vector<unsigned> channels{};
};

// A page of entries: in time order after the entry after_id, or newest first before the entry before_id.
struct Filter {
    std::optional<double> since{}, until{};  // Unix seconds; since inclusive, until exclusive
    std::vector<ChannelFilter> channels{};  // any of them; empty: every entry
    int64_t after_id = 0;
    std::optional<int64_t> before_id{};
    bool newest_first = false;
    size_t limit = 100;
};
inline constexpr size_t kMaxPage = 1000;

struct Page {
    std::vector<Entry> entries;
    bool more = false;  // further entries match beyond this page
};

// Kept: entries younger than max_age_s, and at most max_bytes of the file's pages in use (the oldest go first).
struct Retention {
    double max_age_s = 90.0 * 86400;
    uint64_t max_bytes = 256ull << 20;
};

inline constexpr const char *kFileName = "journal.db";
// The service's --state-dir (the packaged unit's StateDirectory=).
inline constexpr const char *kServiceStateDir = "/var/lib/tavlo-scpid";
std::string file_in(const std::string &state_dir);

// Failures throw common::Error(Failed) naming the file and SQLite's message.
class Database {
public:
    // The writer's: made when missing, WAL, a commit synced before it returns.
    static Database open_writer(const std::string &path);
    // A reader's: never creates or changes the file.
    static Database open_reader(const std::string &path);
    Database(Database &&other) noexcept;
    Database &operator=(Database &&other) noexcept;
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database();

    // In one transaction.
    void insert(const std::vector<Entry> &entries);
    Page query(const Filter &filter) const;
    // Removes what the retention does not keep (now: Unix seconds); the number of entries removed.
    size_t prune(double now, const Retention &retention);
    // Bytes of the file's pages in use (freed pages are used again before the file grows).
    uint64_t used_bytes() const;
    const std::string &path() const { return path_; }

private:
    Database(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    [[noreturn]] void fail(const std::string &doing) const;
    void exec(const char *sql);

    sqlite3 *db_ = nullptr;
    std::string path_;
};

}  // namespace tavlo::journal
