// The journal's queue and writer thread.
#include "journal/journal.h"

#include "log/log.h"

#include "tavlo_common/error.h"

#include <vector>

namespace tavlo::server {
namespace {

// Seconds since the system clock's epoch, with a fractional part. This is the stamp that add gives
// an unstamped entry, and the time that prune measures retention against.
double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// This is the text stored in an entry's front_end. The switch names all four kinds, so "?" is
// returned only for a value outside them.
const char *front_end_name(FrontEnd f) {
    switch (f) {
    case FrontEnd::Raw: return "raw";
    case FrontEnd::Vxi11: return "vxi11";
    case FrontEnd::Http: return "http";
    case FrontEnd::Local: return "local";
    }
    return "?";
}

}  // namespace

// The writer thread starts last and is handed the open database, so only it writes through that
// connection. query opens a separate reader connection later.
Journal::Journal(Options options) : options_(std::move(options)) {
    // Opened and pruned here, so a file that cannot be written stops the start with its reason.
    journal::Database db = journal::Database::open_writer(options_.path);
    db.prune(now_s(), options_.retention);
    writer_ = std::thread(&Journal::run, this, std::move(db));
}

// stopping_ is set under the mutex so that the writer's wait predicate sees it. join returns only
// after the writer has taken and committed everything queued, including entries added while its
// last insert ran.
Journal::~Journal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

// link is set only when nonzero, so a client without one leaves the entry's link empty. A server
// entry (client null) gets only server_part as its front end.
void Journal::set_who(journal::Entry &e, const Client *client, std::string_view server_part) {
    if (!client) {
        e.front_end = std::string(server_part);
        return;
    }
    e.front_end = front_end_name(client->front_end);
    e.client = client->address;
    if (client->link != 0) e.link = int64_t(client->link);
}

// Safety entries skip the bound, so the queue can grow past max_queued. A dropped entry never
// reaches queued_total_, so sync does not wait for it. dropped_unsaid_ counts drops not yet
// reported in an entry.
void Journal::add(journal::Entry e, bool safety) {
    if (e.t == 0) e.t = now_s();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!safety && queue_.size() >= options_.max_queued) {
            ++dropped_;
            ++dropped_unsaid_;
            return;
        }
        queue_.push_back(std::move(e));
        ++queued_total_;
    }
    // The writer wakes on its timer; only a stop wakes it early, so entries batch.
}

// This is always a safety entry, so it is never dropped. For example, name "warmup", started
// false, outcome "stopped" gives the detail "ended warmup: stopped".
void Journal::sequence(const Client &client, std::string_view name, bool started, std::string_view outcome) {
    journal::Entry e;
    e.event = "sequence";
    set_who(e, &client);
    e.detail = std::string(started ? "started " : "ended ") + std::string(name);
    if (!outcome.empty()) e.detail += ": " + std::string(outcome);
    add(std::move(e), true);
}

// target is taken under the lock, so entries added after this call are not waited for.
// committed_total_ also counts entries lost to a failed write, so true means the writer has taken
// them, not that they are on disk. For example, with queued_total_ 10 and committed_total_ 7, the
// call waits for the writer's next pass to add 3.
bool Journal::sync(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t target = queued_total_;
    if (committed_total_ >= target) return true;
    wake_now_ = true;
    wake_.notify_all();
    // With a predicate, wait_for returns the predicate's value when the timeout ends, so false
    // means the writer had not caught up.
    return committed_.wait_for(lock, timeout, [&] { return committed_total_ >= target; });
}

journal::Page Journal::query(const journal::Filter &filter) {
    if (!reader_) reader_ = journal::Database::open_reader(options_.path);
    return reader_->query(filter);
}

uint64_t Journal::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

uint64_t Journal::commits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commits_;
}

// The lock is held for the whole loop except around the database work.
void Journal::run(journal::Database db) {
    auto next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
    bool failing = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A sync wakes the writer early; otherwise it commits on its timer, so entries batch.
        wake_.wait_for(lock, options_.commit_interval, [&] { return stopping_ || wake_now_; });
        wake_now_ = false;
        std::vector<journal::Entry> batch(std::make_move_iterator(queue_.begin()),
                                          std::make_move_iterator(queue_.end()));
        queue_.clear();
        // The report of dropped entries goes last in the batch and is itself a safety-like entry:
        // it is never counted as queued.
        if (dropped_unsaid_ > 0) {
            journal::Entry said;
            said.t = now_s();
            said.event = "dropped";
            said.front_end = "server";
            said.detail = std::to_string(dropped_unsaid_) + " entries dropped: the journal's queue was full";
            batch.push_back(std::move(said));
            dropped_unsaid_ = 0;
        }
        bool stopping = stopping_;
        // taken counts only the entries that came from the queue, leaving out the report appended
        // above. For example, 5 queued entries plus a report make a batch of 6 and a taken of 5,
        // which keeps committed_total_ in step with queued_total_.
        size_t taken = batch.size() - (batch.empty() || batch.back().event != "dropped" ? 0 : 1);
        lock.unlock();
        try {
            // The insert runs unlocked, so add on the loop's thread never waits for the disk.
            db.insert(batch);
            // Pruning runs on the steady clock, at most once per prune_interval, and only after an
            // insert succeeded.
            if (std::chrono::steady_clock::now() >= next_prune) {
                db.prune(now_s(), options_.retention);
                next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
            }
            if (failing) log_safety("journal " + options_.path + ": writing again");
            failing = false;
        } catch (const common::Error &e) {
            // A full disk or a removed file: said once, the entries lost are counted, the server goes on.
            if (!failing) log_safety(std::string(e.what()) + "; entries are lost until it can be written");
            failing = true;
            lock.lock();
            // The entries of a failed batch go into dropped_, without the report entry, which was
            // never queued.
            dropped_ += taken;
            lock.unlock();
        }
        lock.lock();
        // committed_total_ advances even on failure, so a sync does not wait out its timeout on a
        // file that cannot be written.
        committed_total_ += taken;
        if (!batch.empty()) ++commits_;
        committed_.notify_all();
        // The writer returns only when a stop was seen and nothing was queued during the insert.
        // Otherwise the next wait returns at once, because stopping_ stays true, and another pass
        // commits the rest.
        if (stopping && queue_.empty()) return;
    }
}

}  // namespace tavlo::server
