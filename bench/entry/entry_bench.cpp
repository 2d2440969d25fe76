// A single entry line of 1, 10 and 40 MB, without a line end, fed to
// TAVLO-Test through a pipe on the simulated bus:
//   BM_SetpointLine  'A', channel 1, then "0." and the megabytes of zeros
//                    (every digit is scanned)
//   BM_SlotWordLine  'O', then the megabytes of letters (the word takes
//                    ten, the whole line is read all the same)
// Each run is timed from the first byte written to the program's end; the
// s_per_MB and cpu_s_per_MB (the program's own processor time) counters
// must stay flat from 1 to 40 MB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

extern char **environ;

namespace {

constexpr size_t kMegabyte = 1 << 20;

// Runs TAVLO-Test -q with input as its standard input and its output thrown
// away; false when it could not be run or did not end with status 0. cpu:
// the program's processor time in seconds (user and system), which a busy
// machine disturbs less than the elapsed time.
bool RunWithInput(const std::string &input, double &cpu) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char program[] = TAVLO_TEST_PROGRAM;
    char quiet[] = "-q";
    char *argv[] = {program, quiet, nullptr};
    setenv("KORVAN_PORT", "sim", 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, TAVLO_TEST_PROGRAM, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(fds[1], input.data() + written, input.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            break;
        }
    }
    close(fds[1]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return written == input.size() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RunLines(benchmark::State &state, const std::string &head, char fill) {
    const size_t megabytes = static_cast<size_t>(state.range(0));
    const std::string input = head + std::string(megabytes * kMegabyte, fill);
    double seconds = 0, cpu_seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        double cpu = 0;
        if (!RunWithInput(input, cpu)) {
            state.SkipWithError("TAVLO-Test did not end with status 0");
            return;
        }
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(run);
        seconds += run;
        cpu_seconds += cpu;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
    const double runs_mb = static_cast<double>(state.iterations()) * static_cast<double>(megabytes);
    state.counters["s_per_MB"] = seconds / runs_mb;
    state.counters["cpu_s_per_MB"] = cpu_seconds / runs_mb;
}

void BM_SetpointLine(benchmark::State &state) { RunLines(state, "A1\n0.", '0'); }
void BM_SlotWordLine(benchmark::State &state) { RunLines(state, "O", 'x'); }

BENCHMARK(BM_SetpointLine)->Arg(1)->Arg(10)->Arg(40)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlotWordLine)->Arg(1)->Arg(10)->Arg(40)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
