// tavlo log: samples are due at start + k * interval, never later: a sample that cannot begin within its own
// interval is missed (counted, reported at the end and in the exit status), so the rows keep the schedule.
#include "log.h"
#include "name.h"

#include "output.h"

#include "tavlo_common/duration.h"
#include "tavlo_common/error.h"
#include "tavlo_common/json.h"
#include "tavlo_common/port.h"
#include "tavlo_common/text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <unistd.h>

namespace tavlo::cli {
namespace {

namespace tc = common;
using namespace std::chrono;
using tc::Error;
using tc::Fault;

// A faster schedule than this outruns the bus: every sample takes several exchanges.
constexpr microseconds kShortestInterval = milliseconds(1);

// Written only by the signal handler and read by the sampling loop; sig_atomic_t and volatile make
// that write and read well defined across the handler.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// SIGINT and SIGTERM end the run after the sample under way; the sleep between samples wakes for them.
void catch_stop_signals() {
    // Zero-initialised so that fields not set below hold no stray values.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // With an empty mask the handler blocks no other signals while it runs.
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the sleep returns at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The schedule is kept on the monotonic clock, so a change to the wall clock neither skips nor
// repeats samples.
timespec monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}
microseconds since(const timespec &t0, const timespec &t1) {
    return duration_cast<microseconds>(seconds(t1.tv_sec - t0.tv_sec) + nanoseconds(t1.tv_nsec - t0.tv_nsec));
}
// d is split into whole seconds and a microsecond remainder, and the nanoseconds carry into
// seconds: tv_nsec 900000000 plus 1300000 µs gives ns 1200000000, so tv_sec grows by 2 and tv_nsec
// becomes 200000000. Here d is never negative, since callers pass interval * k with k from 0.
timespec plus(timespec t, microseconds d) {
    long long ns = t.tv_nsec + (d.count() % 1'000'000) * 1000;
    t.tv_sec += time_t(d.count() / 1'000'000 + ns / 1'000'000'000);
    t.tv_nsec = long(ns % 1'000'000'000);
    return t;
}

// Sleeps until due; false when a stop signal came first.
bool sleep_until(const timespec &due) {
    // The stop flag is checked before every sleep, so a signal that arrived during a read ends the
    // run without another sleep.
    while (!g_stop) {
        // With TIMER_ABSTIME a sleep that is started again after an interruption still aims at the
        // same due time, so interruptions add no drift.
        int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
        if (rc == 0) return !g_stop;
        // clock_nanosleep returns the error number itself rather than setting errno; only EINTR
        // loops, and any other error returns at once without waiting.
        if (rc != EINTR) return !g_stop;
    }
    return false;
}

// Hours are not wrapped at 24: 3725 s gives 1:02:05.
std::string clock_text(seconds s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", (long long)(s.count() / 3600),
                  (long long)(s.count() / 60 % 60), (long long)(s.count() % 60));
    return buf;
}

// Writes either to the file named by -o or, when there is none, to the program's standard output.
// The FILE is owned and closed once, which is why copying is deleted; write and flush errors are
// thrown as WriteFailed naming the path.
class Sink {
public:
    explicit Sink(const std::optional<std::string> &path) : path_(path) {
        if (!path) return;
        // Mode "w" creates the file or empties an existing one before the header is written.
        file_ = std::fopen(path->c_str(), "w");
        if (!file_)
            throw Error(Fault::Failed, "cannot write \"" + tc::printable(*path) + "\": " + std::strerror(errno));
    }
    ~Sink() {
        if (file_) std::fclose(file_);
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    void write(const std::string &text) {
        if (!file_) return write_output(text);
        if (std::fputs(text.c_str(), file_) == EOF) failed();
    }
    void flush() {
        if (!file_) return flush_output();
        if (std::fflush(file_) != 0) failed();
    }

private:
    // Only reached when file_ is open, which happens only when a path was given, so path_ always
    // holds a value here.
    [[noreturn]] void failed() {
        throw WriteFailed("cannot write \"" + tc::printable(*path_) + "\": " + std::strerror(errno));
    }
    std::optional<std::string> path_;
    std::FILE *file_ = nullptr;
};

}  // namespace

// The checks run in the order of the options and stop at the first refusal, with nothing opened
// yet.
LogPlan plan_log(const Args &a) {
    if (a.words.size() > 1) throw Error(Fault::Syntax, "unexpected argument \"" + a.words[1] + "\" after log");
    LogPlan plan;
    // Without --interval the schedule is one second.
    plan.interval = a.interval_text ? tc::parse_duration(*a.interval_text, "--interval") : seconds(1);
    // When no --interval was given the interval is one second, never below the shortest, so the
    // dereference of interval_text only runs on a typed value.
    if (plan.interval < kShortestInterval)
        throw Error(Fault::Syntax, "bad --interval \"" + *a.interval_text + "\": shorter than " +
                                       tc::duration_text(kShortestInterval) + ", faster than the board can be read");
    if (a.duration) {
        plan.duration = tc::parse_duration(*a.duration, "--duration");
        // D/I rows exactly: a last interval cut short would be a sample of no interval.
        if (*plan.duration % plan.interval != microseconds::zero())
            throw Error(Fault::Syntax, "--duration " + tc::duration_text(*plan.duration) +
                                           " is not a whole number of --interval " + tc::duration_text(plan.interval));
    }
    // Without --what every record part is recorded.
    plan.parts = a.what ? tc::parse_record_parts(*a.what)
                        : std::vector<tc::RecordPart>(std::begin(tc::kRecordParts), std::end(tc::kRecordParts));
    std::string format = a.format.value_or("csv");
    if (format != "csv" && format != "jsonl")
        throw Error(Fault::Syntax, "bad --format \"" + tc::printable(format) + "\": expected csv or jsonl");
    plan.jsonl = format == "jsonl";
    // -o with an empty name is refused; no -o at all means standard output.
    if (a.output && a.output->empty()) throw Error(Fault::Syntax, "-o needs a file name");
    plan.output = a.output;
    if (a.json) throw Error(Fault::Syntax, "log writes --format csv or jsonl, not --json");
    return plan;
}

// The header is read in full before the output is opened, so a board that fails to answer leaves
// no file behind.
int run_log(const LogPlan &plan, uint8_t slot) {
    tc::Capabilities caps = tc::read_capabilities(slot);
    std::vector<tc::RecordColumn> columns = tc::record_columns(plan.parts, caps);
    // The settings in the header cover all three outputs whatever --what selected, so a reader
    // always sees how the board was set.
    std::vector<tc::RecordPart> outputs{tc::RecordPart::Analog, tc::RecordPart::Power, tc::RecordPart::Digital};

    tc::RecordHeader header;
    header.title = "tavlo log";
    header.slot = slot;
    header.identity = tc::read_identity(slot);
    header.port = tc::opened_port().text();
    header.settings = tc::read_record(slot, outputs, caps).channels;
    // The lab's names beside their channels; a names file that cannot be read is a note, never the log's failure.
    const tc::ChannelNames names = names_for(false);
    for (const tc::ChannelName &n : names.entries()) header.names[{n.kind, n.channel}] = n.name;

    // The output is opened before the signals are caught; a signal during the header reads still
    // ends the program the default way.
    Sink out(plan.output);
    catch_stop_signals();
    const bool progress = isatty(STDERR_FILENO);
    // Row times are computed from these two starts and the schedule rather than from the moment of
    // the read, so each row carries its due time.
    const timespec start = monotonic_now();
    const system_clock::time_point wall_start = system_clock::now();
    const std::string when = tc::utc_text(wall_start);
    std::vector<std::pair<std::string, std::string>> facts{{"interval", tc::duration_text(plan.interval)},
                                                           {"start", when}};
    if (plan.duration) facts.emplace_back("duration", tc::duration_text(*plan.duration));
    header.facts = facts;

    // With jsonl the header is one JSON object on the first line, with a units map keyed by column
    // name; CSV gets header lines, a units row and the column row.
    if (plan.jsonl) {
        nlohmann::ordered_json h;
        h["title"] = header.title;
        h["slot"] = slot;
        h["identity"] = tc::identity_json(*header.identity);
        h["port"] = header.port;
        for (const auto &[k, v] : facts) h[k] = v;
        h["settings"] = tc::get_document(slot, {std::begin(tc::kKinds), std::end(tc::kKinds)}, header.settings);
        nlohmann::ordered_json units;
        for (const tc::RecordColumn &c : columns) units[c.name] = c.unit;
        h["units"] = units;
        out.write(tc::json_text({{"header", h}}) + '\n');
    } else {
        out.write(tc::header_lines(header) + tc::csv_units(columns) + tc::csv_header(columns));
    }
    // Flushed at once, so a reader following the file sees the header before the first sample.
    out.flush();

    // total is the number of rows planned, -1 for no limit: 60 s at 500 ms gives 120.
    const long long total = plan.duration ? *plan.duration / plan.interval : -1;
    long long k = 0, rows = 0, missed = 0;
    timespec last_progress = start;
    // The carriage return redraws one line on standard error; the time left counts the slots not
    // yet reached, so 3600 planned slots of 1 s with k at 60 gives 0:59:00 left.
    auto show_progress = [&](bool last) {
        if (!progress) return;
        std::string left =
            total < 0 ? "until stopped" : clock_text(duration_cast<seconds>(plan.interval * (total - k))) + " left";
        std::fprintf(stderr, "\rtavlo log: %lld samples, %lld missed, %s   %s", rows, missed, left.c_str(),
                     last ? "\n" : "");
    };
    try {
        // k counts slots, missed ones included, because continue still passes through ++k.
        for (; (total < 0 || k < total) && !g_stop; ++k) {
            // Each due time is computed from start rather than from the previous sample, so a late
            // read does not push the following ones later.
            timespec due = plus(start, plan.interval * k);
            if (!sleep_until(due)) break;
            timespec now = monotonic_now();
            // With a 100 ms interval due at 1.000 s, waking at 1.050 s still reads (its row keeps
            // the 1.000 s time), while waking at 1.120 s counts as missed.
            if (since(due, now) >= plan.interval) {
                ++missed;  // its whole interval went by before it could begin
                continue;
            }
            tc::RecordReading reading = tc::read_record(slot, plan.parts, caps);
            system_clock::time_point t = wall_start + plan.interval * k;
            double t_s = duration<double>(plan.interval * k).count();
            std::vector<std::optional<double>> values = tc::record_values(plan.parts, caps, reading);
            out.write(plan.jsonl ? tc::json_text(tc::json_row(t, t_s, values, columns)) + '\n'
                                 : tc::csv_row(t, t_s, values, columns));
            ++rows;
            // now is taken before the read, so the file is flushed and the progress line redrawn
            // at most about once per second of schedule.
            if (since(last_progress, now) >= seconds(1)) {
                last_progress = now;
                out.flush();  // a reader following the file sees each second as it ends
                show_progress(false);
            }
        }
    } catch (const Error &e) {
        // What was recorded stays readable; the failure ends the file.
        out.write(plan.jsonl ? tc::json_text({{"failed", e.what()}}) + '\n'
                             : "# failed: " + tc::printable(e.what()) + "\n");
        out.flush();
        show_progress(true);
        throw;
    }
    // The stop note is written only when a signal ended the run, after the last complete row.
    if (g_stop) {
        std::string text = "stopped by a signal after " + std::to_string(rows) + " samples";
        out.write(plan.jsonl ? tc::json_text({{"stopped", text}}) + '\n' : "# " + text + "\n");
    }
    if (missed) {
        std::string text = std::to_string(missed) + " intervals of " + tc::duration_text(plan.interval) +
                           " could not be kept (no row for them)";
        out.write(plan.jsonl ? tc::json_text({{"missed", missed}, {"message", text}}) + '\n'
                             : "# missed: " + text + "\n");
    }
    out.flush();
    show_progress(true);
    if (missed) std::fprintf(stderr, "tavlo: log: %lld intervals could not be kept\n", missed);
    // A run with any missed slot ends with status 1 even though every row written is valid.
    return missed ? 1 : 0;
}

}  // namespace tavlo::cli
