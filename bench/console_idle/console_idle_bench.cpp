// TAVLO-Test waiting for a key, in a pseudo-terminal on the simulated bus.
//   BM_IdleCpu      processor time over 10 s of waiting (cpu_percent of one
//                   core) and how often the program woke up (wakeups_per_s)
//   BM_KeyToOutput  from writing 'o' to the terminal to the first byte of
//                   the slot line coming back (iteration time; p50/p99/max
//                   counters in microseconds)
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Console {
    pid_t pid = -1;
    int fd = -1;
};

// Reads what the program writes until text has appeared or the time is up.
bool ReadUntil(int fd, const std::string &text, std::chrono::milliseconds limit, std::string *out = nullptr) {
    std::string seen;
    const auto end = Clock::now() + limit;
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
    }
    if (out) *out = seen;
    return true;
}

Console Start(const char *mode) {
    Console c;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 100;
    c.pid = forkpty(&c.fd, nullptr, nullptr, &size);
    if (c.pid == 0) {
        setenv("KORVAN_PORT", "sim", 1);
        execl(TAVLO_TEST_PROGRAM, "TAVLO-Test", mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    return c;
}

void Stop(Console &c) {
    if (c.pid <= 0) return;
    if (write(c.fd, "\x1b", 1) == 1) ReadUntil(c.fd, "Program finished", std::chrono::milliseconds(500));
    kill(c.pid, SIGTERM);  // only if it has not ended by itself
    waitpid(c.pid, nullptr, 0);
    close(c.fd);
    c.pid = -1;
}

// Processor time of a process in nanoseconds (scheduler statistics).
long long CpuNs(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    f >> ns;
    return ns;
}

// Voluntary and involuntary context switches: one per wake-up of a sleeper.
long long Switches(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    long long total = 0;
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return total;
}

void BM_IdleCpu(benchmark::State &state) {
    const auto span = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        Console c = Start("-d");
        if (c.pid < 0 || !ReadUntil(c.fd, "specify the same number.", std::chrono::seconds(5))) {
            state.SkipWithError("TAVLO-Test did not show its help text");
            Stop(c);
            return;
        }
        const long long cpu0 = CpuNs(c.pid), sw0 = Switches(c.pid);
        const auto t0 = Clock::now();
        std::string idle;
        ReadUntil(c.fd, "\x01never", std::chrono::duration_cast<std::chrono::milliseconds>(span), &idle);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const long long cpu1 = CpuNs(c.pid), sw1 = Switches(c.pid);
        Stop(c);
        state.counters["cpu_percent"] = 100.0 * static_cast<double>(cpu1 - cpu0) * 1e-9 / wall;
        state.counters["wakeups_per_s"] = static_cast<double>(sw1 - sw0) / wall;
    }
}
BENCHMARK(BM_IdleCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_KeyToOutput(benchmark::State &state) {
    Console c = Start("-q");
    if (c.pid < 0) {
        state.SkipWithError("cannot start TAVLO-Test");
        return;
    }
    // Quiet mode prints nothing before a key: one key proves it is ready.
    if (write(c.fd, "o", 1) != 1 || !ReadUntil(c.fd, "(5)\r\n", std::chrono::seconds(5))) {
        state.SkipWithError("TAVLO-Test did not answer");
        Stop(c);
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        // Let the program settle back into its wait, as an operator's pause would.
        usleep(2000);
        const auto t0 = Clock::now();
        if (write(c.fd, "o", 1) != 1) break;
        pollfd p{c.fd, POLLIN, 0};
        poll(&p, 1, 5000);
        const auto t1 = Clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
        if (!ReadUntil(c.fd, "(5)\r\n", std::chrono::seconds(5))) {
            state.SkipWithError("slot line missing");
            break;
        }
    }
    Stop(c);
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
}
BENCHMARK(BM_KeyToOutput)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
