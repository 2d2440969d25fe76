// The writer thread and its queue. Callers only take a mutex held for a queue operation, never for a write, so
// the event loop goes on whatever the sink does; the writer blocks in write(2) on its own.
#include "log/log.h"

#include "log/client_limit.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavlo::server {

struct Logger::State {
    explicit State(Options o) : options(std::move(o)) {}

    const Options options;
    std::mutex mutex;
    std::condition_variable wake;     // lines queued, or stop
    std::condition_variable written;  // the queue went empty
    std::deque<std::string> queue;
    size_t queued_bytes = 0;
    bool writing = false;
    bool stop = false;
    uint64_t dropped_total = 0;
    uint64_t dropped_unreported = 0;
    ClientLimit clients;

    // With the mutex held.
    void push(std::string line) {
        queued_bytes += line.size();
        queue.push_back(std::move(line));
        wake.notify_one();
    }
    void add(const std::string &text, bool safety) {
        std::string line = options.prefix + text + "\n";
        if (!safety && queued_bytes + line.size() > options.max_queued_bytes) {
            ++dropped_total;
            ++dropped_unreported;
            return;
        }
        push(std::move(line));
    }
    void add_summaries(ClientLimit::Clock::time_point now) {
        for (std::string &s : clients.summaries(now)) add(s, false);
    }

    // Writes all of data; false when the sink is gone (EPIPE, a closed descriptor): nothing more can be said.
    bool write_all(const std::string &data) const {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(options.fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    void run() {
        // SIGPIPE from a sink whose reader is gone must not end the server: the write fails with EPIPE instead.
        // The loop's signals (SIGTERM, SIGINT) are for other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        bool sink_gone = false;
        std::unique_lock lock(mutex);
        for (;;) {
            // Woken at least once a window, so a client's left-out count is told after its flood ends.
            wake.wait_for(lock, ClientLimit::kWindow, [&] { return stop || !queue.empty(); });
            if (clients.pending()) add_summaries(ClientLimit::Clock::now());
            if (queue.empty()) {
                if (stop) return;
                continue;
            }
            std::string batch;
            while (!queue.empty() && batch.size() < 65536) {
                batch += queue.front();
                queued_bytes -= queue.front().size();
                queue.pop_front();
            }
            if (queue.empty() && dropped_unreported) {
                batch += options.prefix + "log: " + std::to_string(dropped_unreported) +
                         " lines dropped while standard error was blocked\n";
                dropped_unreported = 0;
            }
            writing = true;
            lock.unlock();
            if (!sink_gone) sink_gone = !write_all(batch);
            lock.lock();
            writing = false;
            if (queue.empty()) written.notify_all();
        }
    }
};

Logger::Logger(Options options) : state_(std::make_shared<State>(std::move(options))) {
    // The thread owns the state too: a writer blocked for ever outlives this object harmlessly.
    std::thread([s = state_] { s->run(); }).detach();
}

Logger::~Logger() {
    flush(std::chrono::seconds(1));
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_one();
}

void Logger::line(const std::string &text) {
    std::lock_guard lock(state_->mutex);
    state_->add(text, false);
}

void Logger::safety(const std::string &text) {
    std::lock_guard lock(state_->mutex);
    state_->add(text, true);
}

void Logger::client_error(const std::string &client, const std::string &text) {
    auto now = ClientLimit::Clock::now();
    std::lock_guard lock(state_->mutex);
    state_->add_summaries(now);
    if (state_->clients.pass(client, now)) state_->add("client " + client + ": " + text, false);
}

bool Logger::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->written.wait_for(lock, timeout, [&] { return state_->queue.empty() && !state_->writing; });
}

uint64_t Logger::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped_total;
}

namespace {

// Never destroyed: lines logged by destructors at exit still have somewhere to go.
Logger &server_log() {
    static Logger *log = new Logger(Logger::Options{});
    return *log;
}

}  // namespace

void log_line(const std::string &text) { server_log().line(text); }
void log_safety(const std::string &text) { server_log().safety(text); }
void log_client_error(const std::string &client, const std::string &text) { server_log().client_error(client, text); }
bool log_flush(std::chrono::milliseconds timeout) { return server_log().flush(timeout); }

}  // namespace tavlo::server
