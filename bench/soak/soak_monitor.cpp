// Soak of the uptime monitor: TAVLO-Test runs 'U' in a pseudo-terminal
// against the simulated card for a long time (10 minutes unless told
// otherwise) while this program plays the terminal. It reports:
//   - the program's resident size and its peak, over time and at 1 minute
//     and at the end: memory must stay flat;
//   - the query rate: the monitor's own rate field (its average since the
//     start), and the rate of each interval derived from it: it must stay
//     stable;
//   - the monitor row as the screen shows it, checked throughout: each field
//     holds one value followed by blanks, never a stale character of an
//     older, longer value.
//
//   soak_monitor [--seconds N] [--sample N] [--port TEXT]
//
// Exit status 0 when all three hold and the program ended normally on Esc.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ------------------------------------------------------------ the screen

// The row the cursor is on, as a terminal shows it, for the few controls the
// console writes: printable bytes, CR, LF, BS, TAB, and ESC [ n G (column),
// ESC [ K (erase to the end), ESC [ n X (erase n characters in place).
// Other sequences are skipped. UTF-8 is not expected on the monitor row.
class Row {
public:
    void Feed(const char *bytes, size_t n) {
        for (size_t i = 0; i < n; ++i) Byte(static_cast<unsigned char>(bytes[i]));
    }
    const std::string &Text() const { return text_; }
    long Rows() const { return rows_; }

private:
    void Put(char c) {
        if (text_.size() < static_cast<size_t>(column_)) text_.resize(static_cast<size_t>(column_), ' ');
        text_[static_cast<size_t>(column_ - 1)] = c;
        ++column_;
    }
    void Byte(unsigned char c) {
        if (state_ == State::Esc) {
            state_ = c == '[' ? State::Csi : State::Text;
            params_.clear();
            return;
        }
        if (state_ == State::Csi) {
            if (c >= 0x30 && c <= 0x3F) {
                params_.push_back(static_cast<char>(c));
                return;
            }
            if (c >= 0x20 && c <= 0x2F) return;
            state_ = State::Text;
            Control(c);
            return;
        }
        if (c == 0x1B) {
            state_ = State::Esc;
        } else if (c == '\r') {
            column_ = 1;
        } else if (c == '\n') {
            text_.clear();
            column_ = 1;
            ++rows_;
        } else if (c == '\b') {
            if (column_ > 1) --column_;
        } else if (c == '\t') {
            column_ = (column_ - 1) / 8 * 8 + 9;
        } else if (c >= 0x20 && c != 0x7F) {
            Put(static_cast<char>(c));
        }
    }
    void Control(unsigned char final) {
        const int n = params_.empty() ? 0 : std::atoi(params_.c_str());
        const size_t at = static_cast<size_t>(column_ - 1);
        if (final == 'G') {
            column_ = std::max(1, n);
        } else if (final == 'K' && n == 0) {
            if (text_.size() > at) text_.resize(at);
        } else if (final == 'X') {
            for (size_t i = at; i < at + static_cast<size_t>(std::max(1, n)) && i < text_.size(); ++i) text_[i] = ' ';
        }
    }

    enum class State { Text, Esc, Csi };
    State state_ = State::Text;
    std::string params_;
    std::string text_;
    int column_ = 1;
    long rows_ = 0;
};

// The monitor row cut at its columns: labels at 1, 31 and 61, values at 16,
// 46 and 72. A field is blank, or one value and blanks; a label is in place
// (or blank on a row the monitor moved to after an error line).
struct RowCheck {
    bool ok = false;
    bool has_rate = false;
    double rate = 0;
    std::string why;
};

RowCheck CheckRow(std::string row) {
    static const std::regex uptime(R"((\d+:\d\d:\d\d\.\d\d|\d+:\d\d\.\d\d|\d+\.\d\ds)? *)");
    static const std::regex diff(R"(( ?-?\d+\.\d\ds)? *)");
    static const std::regex rate(R"((\d+\.\d\d)? *)");
    RowCheck c;
    row.resize(std::max<size_t>(row.size(), 90), ' ');
    auto label = [&](size_t at, const std::string &text) {
        const std::string got = row.substr(at, text.size());
        return got == text || got == std::string(text.size(), ' ');
    };
    if (!label(0, "Device uptime: ") || !label(30, "Diff. to PC/s: ") || !label(60, "Queries/s: ")) {
        c.why = "a label is damaged";
        return c;
    }
    std::smatch m;
    const std::string up = row.substr(15, 15), df = row.substr(45, 15), rt = row.substr(71);
    if (!std::regex_match(up, uptime))
        c.why = "uptime field '" + up + "'";
    else if (!std::regex_match(df, diff))
        c.why = "drift field '" + df + "'";
    else if (!std::regex_match(rt, m, rate))
        c.why = "rate field '" + rt + "'";
    if (!c.why.empty()) return c;
    c.ok = true;
    if (m[1].matched) {
        c.has_rate = true;
        c.rate = std::stod(m[1].str());
    }
    return c;
}

// ------------------------------------------------------------ the process

struct Memory {
    long rss_kb = -1, peak_kb = -1;
};

Memory ReadMemory(pid_t pid) {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) m.peak_kb = std::atol(line.c_str() + 6);
    }
    return m;
}

// User plus system time, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)  // field 3 is the state
        if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Options {
    double seconds = 600;
    double sample = 10;
    std::string port = "sim:uptime=3590";  // crosses the hour early: the field grows
};

bool ParseOptions(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        if (a == "--seconds")
            o.seconds = std::atof(argv[++i]);
        else if (a == "--sample")
            o.sample = std::atof(argv[++i]);
        else if (a == "--port")
            o.port = argv[++i];
        else
            return false;
    }
    return o.seconds > 0 && o.sample > 0;
}

// Reads what the program writes until the deadline, feeding the row; checks
// the row about ten times a second. A check that fails is only a finding
// when the next two fail too: a read may end inside one drawing, but a stale
// character stays.
struct Watch {
    Row row;
    RowCheck last;
    int failing = 0;
    long checks = 0, findings = 0;
    std::string first_finding;
    bool ended = false;
};

void ReadUntil(int fd, Watch &w, Clock::time_point deadline) {
    char buf[65536];
    auto next_check = Clock::now();
    while (!w.ended) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, next_check) - now);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long>(0, wait.count()))) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                w.ended = true;
                return;
            }
            w.row.Feed(buf, static_cast<size_t>(n));
        }
        if (Clock::now() < next_check) continue;
        next_check = Clock::now() + std::chrono::milliseconds(100);
        w.last = CheckRow(w.row.Text());
        ++w.checks;
        w.failing = w.last.ok ? 0 : w.failing + 1;
        if (w.failing == 3) {
            ++w.findings;
            if (w.first_finding.empty()) w.first_finding = w.last.why + " in row '" + w.row.Text() + "'";
        }
    }
}

struct Sample {
    double t, rate, interval_rate, cpu;
    Memory mem;
};

struct Console {
    pid_t pid = -1;
    int fd = -1;  // the pseudo-terminal
};

// TAVLO-Test in quiet mode on a pseudo-terminal of 120 columns.
bool StartConsole(const Options &o, Console &c) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    c.pid = forkpty(&c.fd, nullptr, nullptr, &size);
    if (c.pid < 0) {
        std::perror("forkpty");
        return false;
    }
    if (c.pid == 0) {
        setenv("KORVAN_PORT", o.port.c_str(), 1);
        unsetenv("KORVAN_TRACE");
        execl(TAVLO_TEST_PROGRAM, "TAVLO-Test", "-q", static_cast<char *>(nullptr));
        _exit(127);
    }
    return true;
}

// The monitor's run: one table line per sample, until the time is up or the
// program ends.
struct Run {
    std::vector<Sample> samples;
    Memory at_minute;
    Memory at_end;
    std::string last_row;
};

Run SampleMonitor(const Options &o, const Console &c, Watch &w, Clock::time_point t0, double cpu0) {
    Run run;
    std::printf("%8s %10s %10s %12s %14s %6s\n", "t/s", "RSS/KiB", "peak/KiB", "rate shown", "rate interval", "cpu%");
    double prev_t = 0, prev_rate = 0, prev_cpu = 0;
    for (double t = std::min(o.sample, o.seconds);; t = std::min(t + o.sample, o.seconds)) {
        ReadUntil(c.fd, w, t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)));
        if (w.ended) break;
        Sample s{Since(t0), w.last.has_rate ? w.last.rate : 0, 0, CpuSeconds(c.pid) - cpu0, ReadMemory(c.pid)};
        // queries so far = average rate x time since the start
        s.interval_rate = (s.rate * s.t - prev_rate * prev_t) / (s.t - prev_t);
        const double cpu_pct = 100.0 * (s.cpu - prev_cpu) / (s.t - prev_t);
        std::printf("%8.1f %10ld %10ld %12.2f %14.2f %6.1f\n", s.t, s.mem.rss_kb, s.mem.peak_kb, s.rate,
                    s.interval_rate, cpu_pct);
        std::fflush(stdout);
        if (run.at_minute.peak_kb < 0 && s.t >= 60) run.at_minute = s.mem;
        run.samples.push_back(s);
        prev_t = s.t;
        prev_rate = s.rate;
        prev_cpu = s.cpu;
        if (t >= o.seconds) break;
    }
    run.at_end = ReadMemory(c.pid);
    run.last_row = w.row.Text();
    return run;
}

// Esc ends the monitor, the second Esc the program; one that does not end
// is killed. True when it ended with status 0.
bool EndConsole(const Console &c, Watch &w) {
    int status = -1;
    bool exited = false;
    if (!w.ended && write(c.fd, "\x1b", 1) == 1) {
        ReadUntil(c.fd, w, Clock::now() + std::chrono::milliseconds(300));
        if (write(c.fd, "\x1b", 1) == 1) ReadUntil(c.fd, w, Clock::now() + std::chrono::seconds(2));
    }
    for (int i = 0; i < 50 && !exited; ++i) {
        if (waitpid(c.pid, &status, WNOHANG) == c.pid)
            exited = true;
        else
            usleep(20000);
    }
    if (!exited) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    }
    close(c.fd);
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Judges the run and prints the summary; true when all holds.
bool Report(const Run &run, const Watch &w, bool ended_ok) {
    // The interval rates after the first sample (the start-up one includes
    // the label line and the first query).
    std::vector<double> rates;
    for (size_t i = 1; i < run.samples.size(); ++i) rates.push_back(run.samples[i].interval_rate);
    std::sort(rates.begin(), rates.end());
    const double median = rates.empty() ? 0 : rates[rates.size() / 2];
    const double low = rates.empty() ? 0 : rates.front(), high = rates.empty() ? 0 : rates.back();
    const bool rate_ok = !rates.empty() && median > 0 && low >= 0.9 * median && high <= 1.1 * median;
    const long reference_peak = run.at_minute.peak_kb >= 0 ? run.at_minute.peak_kb
                                : run.samples.empty()      ? -1
                                                           : run.samples.front().mem.peak_kb;
    const bool memory_ok = reference_peak > 0 && run.at_end.peak_kb - reference_peak <= 256;
    const bool row_ok = w.findings == 0 && w.checks > 0;

    std::printf("\npeak resident size: %ld KiB at 1 minute, %ld KiB at the end (%.0f s); resident now %ld KiB\n",
                run.at_minute.peak_kb, run.at_end.peak_kb, run.samples.empty() ? 0.0 : run.samples.back().t,
                run.at_end.rss_kb);
    std::printf("query rate per interval: median %.2f/s, lowest %.2f/s, highest %.2f/s; shown at the end %.2f/s\n",
                median, low, high, run.samples.empty() ? 0.0 : run.samples.back().rate);
    std::printf("monitor row: %ld checks, %ld with stale or damaged text%s%s; rows used %ld\n", w.checks, w.findings,
                w.first_finding.empty() ? "" : ", first: ", w.first_finding.c_str(), w.row.Rows());
    std::printf("last row: '%s'\n", run.last_row.c_str());
    std::printf("memory flat: %s, rate stable (within 10%% of the median): %s, row clean: %s, ended on Esc: %s\n",
                memory_ok ? "yes" : "NO", rate_ok ? "yes" : "NO", row_ok ? "yes" : "NO", ended_ok ? "yes" : "NO");
    return memory_ok && rate_ok && row_ok && ended_ok;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--sample N] [--port KORVAN_PORT]\n", argv[0]);
        return 2;
    }
    Console c;
    if (!StartConsole(o, c)) return 2;

    Watch w;
    ReadUntil(c.fd, w, Clock::now() + std::chrono::milliseconds(300));  // quiet mode: nothing until a key
    const auto t0 = Clock::now();
    if (write(c.fd, "U", 1) != 1) return 2;
    const double cpu0 = CpuSeconds(c.pid);
    std::printf("TAVLO-Test monitor soak: %.0f s, port %s, pid %d\n", o.seconds, o.port.c_str(),
                static_cast<int>(c.pid));

    const Run run = SampleMonitor(o, c, w, t0, cpu0);
    const bool ended_ok = EndConsole(c, w);
    return Report(run, w, ended_ok) ? 0 : 1;
}
