// The server's loop with a log nobody reads, on a shared simulated bus of this run's own.
//   BM_TripWithStderrBlocked  tavlo-scpid with --watchdog 2 and standard error a full pipe: each round a client
//                             switches every output on, sends 20,000 bad commands and *OPC?, then goes silent;
//                             this process watches the board's states and takes the time from *OPC?'s reply
//                             to the last output off. Counters median_s, max_s and ratio (median over the 2 s
//                             delay; goal: the trip within 2.1 s, a ratio of at most 1.05).
#include <benchmark/benchmark.h>

#include "scpid_process.h"

#include "tavlo_common/board.h"
#include "tavlo_common/quantities.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace tc = tavlo::common;

const std::string kBus = "bench-log-" + std::to_string(getpid());
const std::string kPort = "sim:shared=" + kBus + ",slot=5";
constexpr double kDelay = 2;

struct BusRemovedAtExit {
    ~BusRemovedAtExit() { unlink(("/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + kBus).c_str()); }
} removed_at_exit;

bool all_off() {
    tc::select_slot(5);
    for (tc::Kind kind : tc::kKinds) {
        const tc::Quantity &q = *tc::find_quantity(kind, "on");
        uint8_t mask = 0;
        if (q.get_mask(&mask) != 0 || mask != 0) return false;
    }
    return true;
}

// tavlo-scpid with standard error a pipe this process fills after the start line and never reads.
struct StalledServer {
    pid_t pid = -1;
    int port = 0;
    int log_read = -1, log_write = -1;

    StalledServer() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        log_read = fds[0];
        log_write = fds[1];
        pid = fork();
        if (pid == 0) {
            dup2(log_write, 2);
            setenv("KORVAN_PORT", kPort.c_str(), 1);
            unsetenv("TAVLO_SLOT");
            execl(TAVLO_SCPID_PROGRAM, TAVLO_SCPID_PROGRAM, "--listen", "127.0.0.1:0", "--no-vxi11", "--watchdog", "2",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string log;
        const std::string key = "listening on 127.0.0.1:";
        while (log.find('\n', log.find(key)) == std::string::npos || log.find(key) == std::string::npos) {
            char buf[512];
            ssize_t n = read(log_read, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("tavlo-scpid did not start");
            log.append(buf, size_t(n));
        }
        port = std::atoi(log.c_str() + log.find(key) + key.size());
        // A second, non-blocking open of the write end fills the pipe; the server's end stays blocking.
        int filler = open(("/proc/self/fd/" + std::to_string(log_write)).c_str(), O_WRONLY | O_NONBLOCK);
        std::string block(4096, '\n');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        while (write(filler, "\n", 1) > 0) {
        }
        close(filler);
    }
    ~StalledServer() {
        // Read again, so that the server's exit is not the thing measured by a blocked flush.
        std::thread drain([this] {
            char buf[65536];
            while (read(log_read, buf, sizeof buf) > 0) {
            }
        });
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        close(log_write);
        drain.join();
        close(log_read);
    }
};

void BM_TripWithStderrBlocked(benchmark::State &state) {
    // Opened before the server claims the bus: a port opened before the claim keeps working, so this process
    // reads the outputs as the board has them (through the server, each read would restart the watchdog).
    tc::open_adapter(kPort);
    StalledServer server;
    bench::LineClient client(server.port);
    std::string flood;
    for (int i = 0; i < 20000; ++i) flood += "BOGUS\n";
    std::vector<double> seconds;
    for (auto _ : state) {
        client.send("OUTP:PROT:CLE;:POW:STAT ON,(@1:4);:ANAL:STAT ON,(@1:8);:ROUT:CLOS (@1:8);*OPC?\n");
        client.line();
        client.send(flood + "*OPC?\n");
        client.line();
        Clock::time_point replied = Clock::now();
        while (!all_off()) {
            if (Clock::now() > replied + std::chrono::seconds(10)) {
                state.SkipWithError("the watchdog did not trip");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        double s = std::chrono::duration<double>(Clock::now() - replied).count();
        seconds.push_back(s);
        state.SetIterationTime(s);
    }
    if (seconds.empty()) return;
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_s"] = seconds[seconds.size() / 2];
    state.counters["max_s"] = seconds.back();
    state.counters["ratio"] = seconds[seconds.size() / 2] / kDelay;
}
BENCHMARK(BM_TripWithStderrBlocked)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
