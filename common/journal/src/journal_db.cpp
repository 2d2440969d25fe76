// The journal's SQLite file: schema, inserts, filtered pages, retention.
#include "tavlo_journal/journal_db.h"

#include "tavlo_common/error.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tavlo::journal {
namespace {

using common::Error;
using common::Fault;

// One table whose columns follow Entry field for field, plus an index on t that serves the
// since/until filters and the age prune; IF NOT EXISTS makes running it on an existing journal
// change nothing.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS entries("
    " id INTEGER PRIMARY KEY, t REAL NOT NULL, event TEXT NOT NULL, front_end TEXT NOT NULL, client TEXT NOT NULL,"
    " link INTEGER, slot INTEGER, kind TEXT NOT NULL, channel INTEGER, quantity TEXT NOT NULL,"
    " before REAL, after REAL, detail TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS entries_t ON entries(t);";

// One prepared statement, finalised however the caller leaves.
class Statement {
public:
    // A failed prepare leaves s_ null, so the object tests false and the caller can report it
    // through Database::fail, which reads the connection's message.
    Statement(sqlite3 *db, const std::string &sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &s_, nullptr) != SQLITE_OK) s_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt *get() const { return s_; }

    // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the bind.
    void bind(int i, const std::string &v) { sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
    void bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
    void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    // An empty optional binds SQL NULL, which the readers below turn back into nullopt.
    template <class T> void bind(int i, const std::optional<T> &v) {
        if (v)
            bind(i, *v);
        else
            sqlite3_bind_null(s_, i);
    }
    // Widens to int64_t so a slot or channel is bound through the int64_t overload and stored as
    // an INTEGER.
    void bind(int i, const std::optional<int> &v) { bind(i, v ? std::optional<int64_t>(*v) : std::nullopt); }

private:
    sqlite3_stmt *s_ = nullptr;
};

// A NULL column gives an empty string. The length comes from sqlite3_column_bytes, called after
// sqlite3_column_text, so it is the length of the UTF-8 text just fetched.
std::string text_at(sqlite3_stmt *s, int i) {
    const unsigned char *p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char *>(p), size_t(sqlite3_column_bytes(s, i))) : std::string();
}
std::optional<double> real_at(sqlite3_stmt *s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, i);
}
std::optional<int64_t> int_at(sqlite3_stmt *s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

int64_t single(sqlite3 *db, const char *sql) {
    Statement s(db, sql);
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(s.get(), 0);
}

}  // namespace

// "/var/lib/x" and "/var/lib/x/" both give "/var/lib/x/journal.db"; an empty state_dir gives
// "journal.db" in the working directory.
std::string file_in(const std::string &state_dir) {
    return state_dir.empty() || state_dir.back() == '/' ? state_dir + kFileName : state_dir + "/" + kFileName;
}

Database Database::open_writer(const std::string &path) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // d owns the handle before rc is checked, so a handle that sqlite3_open_v2 returns with an
    // error is closed when fail throws, and fail can read its message.
    Database d(db, path);
    if (rc != SQLITE_OK) d.fail("cannot open");
    // A reader or a checkpoint may hold the file for a moment.
    sqlite3_busy_timeout(db, 2000);
    // WAL: readers never wait for the writer. FULL: a commit is on the disk when it returns, so a power cut loses
    // only what was not yet committed.
    d.exec("PRAGMA journal_mode=WAL");
    d.exec("PRAGMA synchronous=FULL");
    d.exec(kSchema);
    return d;
}

// First a plain read-only open; the immutable open below is the fallback when the table cannot be
// read that way.
Database Database::open_reader(const std::string &path) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database d(db, path);
    if (rc != SQLITE_OK) d.fail("cannot open");
    sqlite3_busy_timeout(db, 2000);
    // A file that is no journal says so now, not at the first query.
    if (Statement(db, "SELECT id FROM entries LIMIT 1")) return d;
    // A file the server closed, in a folder this reader may not write (where WAL's shared-memory file would go):
    // everything is in the file itself then, read as it is.
    std::string uri = "file:";
    // Percent-escapes the three characters a URI would treat specially: "a?b" becomes
    // "file:a%3Fb?immutable=1".
    for (char c : path) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(static_cast<unsigned char>(c)));
        uri += c == '%' || c == '?' || c == '#' ? std::string(escaped) : std::string(1, c);
    }
    uri += "?immutable=1";
    sqlite3 *frozen = nullptr;
    rc = sqlite3_open_v2(uri.c_str(), &frozen, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    // f owns the second handle, so it is closed whether it is returned or not; the error reported
    // is the first open's.
    Database f(frozen, path);
    if (rc == SQLITE_OK && Statement(frozen, "SELECT id FROM entries LIMIT 1")) return f;
    d.fail("cannot read");
}

// The source is left with a null handle, so its destructor's sqlite3_close_v2 does nothing.
Database::Database(Database &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

// Closes this object's own handle before taking the other's.
Database &Database::operator=(Database &&other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

// db_ is null only when no handle could be made, so SQLite has no message to give. The text reads
// "journal PATH: DOING: WHY".
void Database::fail(const std::string &doing) const {
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    throw Error(Fault::Failed, "journal " + path_ + ": " + doing + ": " + why);
}

void Database::exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(std::string("cannot run ") + sql);
}

// All entries or none: one prepared statement is reused with a reset per entry, and every one of
// the twelve parameters is bound each time, so no earlier value carries over.
void Database::insert(const std::vector<Entry> &entries) {
    if (entries.empty()) return;
    exec("BEGIN");
    try {
        Statement s(db_,
                    "INSERT INTO entries(t, event, front_end, client, link, slot, kind, channel, quantity, before,"
                    " after, detail) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!s) fail("cannot write");
        for (const Entry &e : entries) {
            sqlite3_reset(s.get());
            s.bind(1, e.t);
            s.bind(2, e.event);
            s.bind(3, e.front_end);
            s.bind(4, e.client);
            s.bind(5, e.link);
            s.bind(6, e.slot);
            s.bind(7, e.kind);
            s.bind(8, e.channel);
            s.bind(9, e.quantity);
            s.bind(10, e.before);
            s.bind(11, e.after);
            s.bind(12, e.detail);
            if (sqlite3_step(s.get()) != SQLITE_DONE) fail("cannot write");
        }
        exec("COMMIT");
    } catch (...) {
        // The result is ignored so that the original error is the one rethrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The conditions are appended to the SQL and bound below in the same order; the two sequences must
// stay in step. "WHERE 1" lets every condition begin with AND.
Page Database::query(const Filter &f) const {
    std::string sql = "SELECT id, t, event, front_end, client, link, slot, kind, channel, quantity, before, after,"
                      " detail FROM entries WHERE 1";
    if (f.since) sql += " AND t >= ?";
    if (f.until) sql += " AND t < ?";
    if (f.newest_first) {
        if (f.before_id) sql += " AND id < ?";
    } else {
        sql += " AND id > ?";
    }
    // Analog channel 3 plus all of power gives " AND ((kind = ? AND channel IN (?)) OR (kind =
    // ?))".
    if (!f.channels.empty()) {
        sql += " AND (";
        for (size_t i = 0; i < f.channels.size(); ++i) {
            const ChannelFilter &c = f.channels[i];
            sql += i ? " OR " : "";
            sql += "(kind = ?";
            if (!c.channels.empty()) {
                sql += " AND channel IN (";
                for (size_t j = 0; j < c.channels.size(); ++j) sql += j ? ",?" : "?";
                sql += ")";
            }
            sql += ")";
        }
        sql += ")";
    }
    sql += f.newest_first ? " ORDER BY id DESC" : " ORDER BY id";
    sql += " LIMIT ?";
    Statement s(db_, sql);
    if (!s) fail("cannot read");
    int i = 1;
    if (f.since) s.bind(i++, *f.since);
    if (f.until) s.bind(i++, *f.until);
    if (f.newest_first) {
        if (f.before_id) s.bind(i++, *f.before_id);
    } else {
        s.bind(i++, f.after_id);
    }
    for (const ChannelFilter &c : f.channels) {
        s.bind(i++, std::string(common::kind_name(c.kind)));
        for (unsigned ch : c.channels) s.bind(i++, int64_t(ch));
    }
    // The limit is clamped to between 1 and kMaxPage, and one extra row is asked for: with a limit
    // of 100 the query has LIMIT 101, and a 101st row only sets more.
    size_t limit = std::min(std::max<size_t>(f.limit, 1), kMaxPage);
    s.bind(i++, int64_t(limit + 1));

    Page page;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        if (page.entries.size() == limit) {
            page.more = true;
            break;
        }
        sqlite3_stmt *r = s.get();
        Entry e;
        e.id = sqlite3_column_int64(r, 0);
        e.t = sqlite3_column_double(r, 1);
        e.event = text_at(r, 2);
        e.front_end = text_at(r, 3);
        e.client = text_at(r, 4);
        e.link = int_at(r, 5);
        if (auto v = int_at(r, 6)) e.slot = int(*v);
        e.kind = text_at(r, 7);
        if (auto v = int_at(r, 8)) e.channel = int(*v);
        e.quantity = text_at(r, 9);
        e.before = real_at(r, 10);
        e.after = real_at(r, 11);
        e.detail = text_at(r, 12);
        page.entries.push_back(std::move(e));
    }
    // A break leaves rc at SQLITE_ROW and a finished scan leaves it at SQLITE_DONE; any other code
    // is a read error.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot read");
    return page;
}

uint64_t Database::used_bytes() const {
    int64_t pages = single(db_, "PRAGMA page_count") - single(db_, "PRAGMA freelist_count");
    return uint64_t(std::max<int64_t>(pages, 0)) * uint64_t(single(db_, "PRAGMA page_size"));
}

size_t Database::prune(double now, const Retention &retention) {
    size_t removed = 0;
    {
        Statement s(db_, "DELETE FROM entries WHERE t < ?");
        if (!s) fail("cannot prune");
        // Age first: with now 200000 and max_age_s 86400, rows with t below 113600 go.
        s.bind(1, now - retention.max_age_s);
        if (sqlite3_step(s.get()) != SQLITE_DONE) fail("cannot prune");
        removed += size_t(sqlite3_changes(db_));
    }
    // Over the size: the oldest tenth at a time, down to nine tenths of it, so pruning does not run at every commit.
    if (used_bytes() <= retention.max_bytes) return removed;
    // With the default 256 MiB the loop runs until usage is at most 241,591,905 bytes. Each round
    // deletes the oldest tenth by id, at least one row: 25 entries lose 2. Freed pages go to the
    // free list, so usage falls without a vacuum.
    while (used_bytes() > retention.max_bytes / 10 * 9) {
        int64_t count = single(db_, "SELECT count(*) FROM entries");
        // An empty table cannot shrink further, so the loop stops even if the file stays over the
        // limit.
        if (count == 0) break;
        Statement s(db_, "DELETE FROM entries WHERE id IN (SELECT id FROM entries ORDER BY id LIMIT ?)");
        if (!s) fail("cannot prune");
        s.bind(1, std::max<int64_t>(count / 10, 1));
        if (sqlite3_step(s.get()) != SQLITE_DONE) fail("cannot prune");
        removed += size_t(sqlite3_changes(db_));
    }
    return removed;
}

}  // namespace tavlo::journal
