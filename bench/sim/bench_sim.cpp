// The simulated bus's cost per exchange: a query (command byte held, six
// bytes read) on a private bus and on a shared one in the same run, and the
// rate of two processes querying one shared bus at the same time, each
// counted over the same interval.
// Goals: shared at most 2x private and under 1 us; two processes together
// at least 1 million exchanges per second (a thousand times a real bus's
// rate, so that sharing never is what limits a program).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "korvan.h"
#include "korvan_simctl.h"

namespace {

const std::string &bus_name() {
    static const std::string name = "bench-" + std::to_string(getpid());
    return name;
}

bool open_port(const std::string &port) {
    setenv("KORVAN_PORT", port.c_str(), 1);
    unsetenv("KORVAN_TRACE");
    return KORVAN_Open() == KORVAN_OK;
}

bool query_uptime() {
    const uint8_t cmd = 0x05;
    uint8_t reply[6];
    return KORVAN_Send(1, &cmd, 1, 0) == KORVAN_OK && KORVAN_Receive(1, reply, 6, 1) == KORVAN_OK;
}

void queries(benchmark::State &state, const std::string &port) {
    if (!open_port(port)) return state.SkipWithError(KORVAN_IO_ErrorMessage());
    for (auto _ : state)
        if (!query_uptime()) return state.SkipWithError(KORVAN_IO_ErrorMessage());
    state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_QueryPrivate(benchmark::State &state) { queries(state, "sim"); }
void BM_QueryShared(benchmark::State &state) { queries(state, "sim:shared=" + bus_name()); }

// What the second process tells the first, in memory both see.
struct Partner {
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
};

// This process and a second one query the same shared bus. The interval is
// this process's timed loop; the partner's count is read at its start and
// its end, so both counts cover the same interval. Reported as rates:
// mine/s, theirs/s and both/s (the sum).
void BM_QuerySharedTwoProcesses(benchmark::State &state) {
    const std::string port = "sim:shared=" + bus_name();
    void *mem = mmap(nullptr, sizeof(Partner), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return state.SkipWithError("mmap failed");
    auto *partner = new (mem) Partner;
    pid_t pid = fork();
    if (pid == 0) {
        if (!open_port(port)) _exit(1);
        partner->ready = true;
        uint64_t n = 0;
        while (!partner->stop.load(std::memory_order_relaxed)) {
            if (!query_uptime()) _exit(2);
            partner->done.store(++n, std::memory_order_relaxed);
        }
        _exit(0);
    }
    while (!partner->ready) usleep(100);
    if (!open_port(port)) state.SkipWithError(KORVAN_IO_ErrorMessage());
    using Clock = std::chrono::steady_clock;
    uint64_t theirs_start = partner->done.load();
    Clock::time_point start = Clock::now();
    uint64_t mine = 0;
    for (auto _ : state) {
        if (!query_uptime()) {
            state.SkipWithError(KORVAN_IO_ErrorMessage());
            break;
        }
        ++mine;
    }
    Clock::time_point end = Clock::now();
    uint64_t theirs = partner->done.load() - theirs_start;
    partner->stop = true;
    int status = 0;
    waitpid(pid, &status, 0);
    munmap(mem, sizeof(Partner));
    double seconds = std::chrono::duration<double>(end - start).count();
    if (seconds <= 0) return;
    state.counters["mine/s"] = double(mine) / seconds;
    state.counters["theirs/s"] = double(theirs) / seconds;
    state.counters["both/s"] = double(mine + theirs) / seconds;
}

BENCHMARK(BM_QueryPrivate)->UseRealTime();
BENCHMARK(BM_QueryShared)->UseRealTime();
BENCHMARK(BM_QuerySharedTwoProcesses)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string message;
    korvan::sim::RemoveSharedBus(bus_name(), message);
    return 0;
}
