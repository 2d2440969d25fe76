// Whole runs of tavlo (process start to exit) against a program that only
// starts and exits, linked the same way, in one run.
//   BM_Empty             the empty program
//   BM_GetAnalog         tavlo get analog: open, scan for the board, capabilities, 8 channels
//   BM_GetAnalogSlot     the same with TAVLO_SLOT set (no scan)
//   BM_Ratio             both runs alternated; counters empty_us, get_us, slot_us and the
//                        ratios get_ratio and slot_ratio (goal: at most 2)
//   BM_OwnerRatio        tavlo get analog 1 on a shared bus directly and on one that tavlo-scpid
//                        owns (through its local socket), alternated; counters direct_us, owner_us
//                        and owner_ratio (goal: at most 1.3)
#include <benchmark/benchmark.h>

#include "../server/scpid_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

// Runs the program with its output to /dev/null; aborts the benchmark on
// a failed run so a broken tavlo never measures fast.
bool Spawn(benchmark::State &state, const std::vector<const char *> &argv, const std::vector<std::string> &env) {
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const char *a : argv) args.push_back(const_cast<char *>(a));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("a run failed");
        return false;
    }
    return true;
}

const std::vector<const char *> kEmpty = {EMPTY_PROGRAM};
const std::vector<const char *> kGet = {TAVLO_PROGRAM, "get", "analog"};
// A private simulated bus: every run starts from a fresh card and no run
// meets another's.
const std::vector<std::string> kEnv = {"KORVAN_PORT=sim:slot=5"};
const std::vector<std::string> kEnvSlot = {"KORVAN_PORT=sim:slot=5", "TAVLO_SLOT=5"};

void BM_Empty(benchmark::State &state) {
    for (auto _ : state)
        if (!Spawn(state, kEmpty, kEnv)) break;
}
BENCHMARK(BM_Empty)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_GetAnalog(benchmark::State &state) {
    for (auto _ : state)
        if (!Spawn(state, kGet, kEnv)) break;
}
BENCHMARK(BM_GetAnalog)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_GetAnalogSlot(benchmark::State &state) {
    for (auto _ : state)
        if (!Spawn(state, kGet, kEnvSlot)) break;
}
BENCHMARK(BM_GetAnalogSlot)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Alternating the three runs exposes them to the same load on the machine.
void BM_Ratio(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    double empty = 0, get = 0, slot = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!Spawn(state, kEmpty, kEnv)) break;
        auto t1 = Clock::now();
        if (!Spawn(state, kGet, kEnv)) break;
        auto t2 = Clock::now();
        if (!Spawn(state, kGet, kEnvSlot)) break;
        auto t3 = Clock::now();
        empty += std::chrono::duration<double, std::micro>(t1 - t0).count();
        get += std::chrono::duration<double, std::micro>(t2 - t1).count();
        slot += std::chrono::duration<double, std::micro>(t3 - t2).count();
    }
    double n = double(state.iterations());
    if (n == 0 || empty == 0) return;
    state.counters["empty_us"] = empty / n;
    state.counters["get_us"] = get / n;
    state.counters["slot_us"] = slot / n;
    state.counters["get_ratio"] = get / empty;
    state.counters["slot_ratio"] = slot / empty;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// Two shared buses of this run: one alone, one owned by a tavlo-scpid whose socket is in a folder of this run's.
struct OwnedBuses {
    std::string folder, direct, owned;
    std::vector<std::string> direct_env, owner_env;
    std::unique_ptr<bench::ScpidProcess> server;

    OwnedBuses() {
        std::string tag = std::to_string(getpid());
        char path[] = "/tmp/tavlo-bench-socket-XXXXXX";
        folder = mkdtemp(path);
        direct = "bench-cli-direct-" + tag;
        owned = "bench-cli-owner-" + tag;
        // Both runs look in the same folder: the direct one finds no socket there, as a program does on a bus
        // nobody owns.
        direct_env = {"KORVAN_PORT=sim:shared=" + direct + ",slot=5", "TAVLO_SOCKET_DIR=" + folder};
        owner_env = {"KORVAN_PORT=sim:shared=" + owned + ",slot=5", "TAVLO_SOCKET_DIR=" + folder};
        setenv("TAVLO_SOCKET_DIR", folder.c_str(), 1);  // the server's, inherited
        server = std::make_unique<bench::ScpidProcess>(std::vector<std::string>{"--no-vxi11"},
                                                       "sim:shared=" + owned + ",slot=5");
    }
    ~OwnedBuses() {
        server.reset();
        for (const std::string &name : {direct, owned})
            std::filesystem::remove("/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + name);
        std::filesystem::remove_all(folder);
    }
};

const std::vector<const char *> kGetOne = {TAVLO_PROGRAM, "get", "analog", "1"};

void BM_OwnerRatio(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    OwnedBuses buses;
    double direct = 0, owner = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!Spawn(state, kGetOne, buses.direct_env)) break;
        auto t1 = Clock::now();
        if (!Spawn(state, kGetOne, buses.owner_env)) break;
        auto t2 = Clock::now();
        direct += std::chrono::duration<double, std::micro>(t1 - t0).count();
        owner += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    double n = double(state.iterations());
    if (n == 0 || direct == 0) return;
    state.counters["direct_us"] = direct / n;
    state.counters["owner_us"] = owner / n;
    state.counters["owner_ratio"] = owner / direct;
}
BENCHMARK(BM_OwnerRatio)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
