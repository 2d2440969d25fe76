// The monitor's query rate as the operator sees it: TAVLO-Test runs in a
// pseudo-terminal on the simulated card, the monitor runs for a few seconds,
// and the figures are read from what it wrote to the screen:
//   queries_per_s    the last value of its own rate field
//   uptime_redraws_s how often it moved to the uptime column, per second
//   cpu_percent      processor time the program used while monitoring
//                    (near 100 would mean busy waiting)
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Everything the program writes within the given time.
void Drain(int fd, std::string &out, Clock::duration span) {
    const auto end = Clock::now() + span;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        out.append(buf, static_cast<size_t>(n));
    }
}

// User plus system time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void BM_UptimeMonitor(benchmark::State &state) {
    const double seconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        int fd = -1;
        pid_t pid = forkpty(&fd, nullptr, nullptr, &size);
        if (pid < 0) {
            state.SkipWithError("forkpty failed");
            return;
        }
        if (pid == 0) {
            setenv("KORVAN_PORT", "sim", 1);
            execl(TAVLO_TEST_PROGRAM, "TAVLO-Test", "-q", static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string out;
        Drain(fd, out, std::chrono::milliseconds(300));  // quiet mode: nothing until a key
        out.clear();

        const long cpu_before = CpuTicks(pid);
        const auto t0 = Clock::now();
        if (write(fd, "U", 1) != 1) state.SkipWithError("write failed");
        Drain(fd, out, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const long cpu_after = CpuTicks(pid);

        // Esc ends the monitor, the second Esc the program.
        if (write(fd, "\x1b", 1) != 1) state.SkipWithError("write failed");
        std::string tail;
        Drain(fd, tail, std::chrono::milliseconds(200));
        if (write(fd, "\x1b", 1) != 1) state.SkipWithError("write failed");
        Drain(fd, tail, std::chrono::milliseconds(300));
        kill(pid, SIGTERM);  // only if it has not ended by itself
        waitpid(pid, nullptr, 0);
        close(fd);

        // The rate field is written at column 72 (ESC [ 72 G, then the erase
        // of the old value) when the label line starts in column 1; the
        // uptime field at column 16.
        std::regex rate("\x1b\\[72G(?:\x1b\\[K)?([0-9]+\\.[0-9]{2})");
        double last_rate = 0;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), rate); it != std::sregex_iterator(); ++it)
            last_rate = std::stod((*it)[1]);
        if (last_rate == 0) {
            state.SkipWithError("no rate field found in the monitor's output");
            return;
        }
        state.counters["queries_per_s"] = last_rate;
        state.counters["uptime_redraws_s"] = static_cast<double>(Count(out, "\x1b[16G")) / wall;
        state.counters["cpu_percent"] =
            100.0 * static_cast<double>(cpu_after - cpu_before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
        state.counters["output_bytes_s"] = static_cast<double>(out.size()) / wall;
    }
}

BENCHMARK(BM_UptimeMonitor)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
