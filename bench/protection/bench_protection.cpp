// The output protection's reaction times, on a shared simulated bus of this run's own.
//   BM_WatchdogReaction  tavlo-scpid with the watchdog at 1 s: every output switched on, then silence; this
//                        process watches the board's states and takes the time from the delay's end to the last
//                        output off. Counters median_ms and max_ms (goal: median at most 50 ms).
//   BM_SuperviseAdds     /bin/true alone and under tavlo supervise, alternated; counters command_ms,
//                        supervised_ms and added_ms (goal: added_ms at most 10).
#include <benchmark/benchmark.h>

#include "scpid_process.h"

#include "tavlo_common/board.h"
#include "tavlo_common/quantities.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace tc = tavlo::common;

const std::string kBus = "bench-protection-" + std::to_string(getpid());
const std::string kPort = "sim:shared=" + kBus + ",slot=5";

struct BusRemovedAtExit {
    ~BusRemovedAtExit() { unlink(("/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + kBus).c_str()); }
} removed_at_exit;

// True when every output of every kind reads off (one state read per kind).
bool all_off() {
    tc::select_slot(5);
    for (tc::Kind kind : tc::kKinds) {
        const tc::Quantity &q = *tc::find_quantity(kind, "on");
        uint8_t mask = 0;
        if (q.get_mask(&mask) != 0 || mask != 0) return false;
    }
    return true;
}

void BM_WatchdogReaction(benchmark::State &state) {
    // The bus is opened here before the server claims it: a port opened before the claim keeps working, so this
    // process reads the outputs as the board has them (through the server, each read would restart the watchdog).
    tc::open_adapter(kPort);
    bench::ScpidProcess server({}, kPort);
    bench::LineClient client(server.port);
    std::vector<double> ms;
    for (auto _ : state) {
        client.send(
            "OUTP:PROT:CLE;:POW:STAT ON,(@1:4);:ANAL:STAT ON,(@1:8);:ROUT:CLOS (@1:8);"
            ":OUTP:PROT:WDOG:DEL 1;STAT ON;*OPC?\n");
        client.line();
        // The server took the line just before its reply left: the delay ends at most this late.
        Clock::time_point end = Clock::now() + std::chrono::seconds(1);
        if (all_off()) {
            state.SkipWithError("the outputs did not switch on");
            break;
        }
        std::this_thread::sleep_until(end - std::chrono::milliseconds(20));
        while (!all_off()) {
            if (Clock::now() > end + std::chrono::seconds(2)) {
                state.SkipWithError("the watchdog did not trip");
                return;
            }
        }
        double reaction = std::chrono::duration<double, std::milli>(Clock::now() - end).count();
        ms.push_back(std::max(reaction, 0.0));
        state.SetIterationTime(std::max(reaction, 0.0) / 1000);
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_WatchdogReaction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// Runs the program (output to /dev/null); false when it could not or did not succeed.
bool run(const std::vector<const char *> &argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const char *a : argv) args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    std::string port = "KORVAN_PORT=" + kPort;
    char *envp[] = {port.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SuperviseAdds(benchmark::State &state) {
    const std::vector<const char *> alone = {"/bin/true"};
    const std::vector<const char *> supervised = {TAVLO_PROGRAM, "--slot", "5", "supervise", "--", "/bin/true"};
    double command = 0, under = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = run(alone);
        auto t1 = Clock::now();
        ok = ok && run(supervised);
        auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("a run failed");
            break;
        }
        command += std::chrono::duration<double, std::milli>(t1 - t0).count();
        under += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    double n = double(state.iterations());
    if (n == 0) return;
    state.counters["command_ms"] = command / n;
    state.counters["supervised_ms"] = under / n;
    state.counters["added_ms"] = (under - command) / n;
}
BENCHMARK(BM_SuperviseAdds)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
