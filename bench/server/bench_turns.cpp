// Turns between clients: tavlo-scpid on a private simulated bus while 16 clients write 64 KiB lines of *RST without
// pause, and one raw client sends *OPC? 50 times, each after the last reply and 10 ms.
//   BM_OpcBesideVxi11Writes   the 16 writers are VXI-11 links (goal: a median within 20 ms)
//   BM_OpcBesideRawWrites     the 16 writers are raw connections, for scale
//   median_ms, max_ms         of the *OPC? round trips
//   rst_per_s                 the writers' *RST commands run per second, from the queries' start until 16 more
//                             of their lines have run (at most a minute)
#include <benchmark/benchmark.h>

#include "scpid_process.h"
#include "vxi11_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWriters = 16;
constexpr int kQueries = 50;

// "*RST;*RST;...*RST\n": as many commands as a line of 64 KiB holds.
constexpr size_t kCommandsPerLine = (64 * 1024 - 1) / 5;
std::string rst_line() {
    std::string line;
    for (size_t i = 0; i < kCommandsPerLine; ++i) line += "*RST;";
    line.back() = '\n';
    return line;
}

// A writer that sends the line again and again until it is shut down; tells when its first line is sent, counts
// the lines run.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void shut_down() = 0;
    std::atomic<bool> sent{false};
    std::atomic<long> lines{0};
    std::thread thread;
};

class Vxi11Writer : public Writer {
public:
    Vxi11Writer(int port, const std::string &line) : link_(port), write_(link_.encode_write(line)) {
        thread = std::thread([this] {
            try {
                for (;;) {
                    std::string reply = link_.call(write_, [this] { sent = true; });
                    if (bench::Vxi11Link::error_of(reply) != 0) return;
                    ++lines;
                }
            } catch (const std::exception &) {
                // shut down
            }
        });
    }
    void shut_down() override { link_.shut_down(); }

private:
    bench::Vxi11Link link_;
    std::string write_;
};

// *RST has no reply: a raw line counts as run when the *OPC? behind it is answered.
class RawWriter : public Writer {
public:
    RawWriter(int port, const std::string &line) : client_(port), line_(line + "*OPC?\n") {
        thread = std::thread([this] {
            try {
                for (;;) {
                    client_.send(line_);
                    sent = true;
                    client_.line();
                    ++lines;
                }
            } catch (const std::exception &) {
            }
        });
    }
    void shut_down() override { client_.shut_down(); }

private:
    bench::LineClient client_;
    std::string line_;
};

long lines_run(const std::vector<std::unique_ptr<Writer>> &writers) {
    long n = 0;
    for (auto &w : writers) n += w->lines;
    return n;
}

template <class W> void opc_beside_writers(benchmark::State &state) {
    bench::ScpidProcess scpid({"--max-clients", "100", "--max-per-address", "100"});
    const std::string line = rst_line();
    std::vector<std::unique_ptr<Writer>> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(std::make_unique<W>(std::is_same_v<W, Vxi11Writer> ? scpid.core_port : scpid.port, line));
    bench::LineClient client(scpid.port);
    // Every writer's first line on its way, and a moment for the server to take it in.
    while (!std::all_of(writers.begin(), writers.end(), [](auto &w) { return w->sent.load(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<double> ms;
    auto start = Clock::now();
    long lines_before = lines_run(writers);
    for (auto _ : state) {
        for (int i = 0; i < kQueries; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto t0 = Clock::now();
            client.send("*OPC?\n");
            if (client.line() != "1") {
                state.SkipWithError("*OPC? was not answered 1");
                break;
            }
            double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            ms.push_back(t);
            state.SetIterationTime(t / 1000);
        }
    }
    while (lines_run(writers) < lines_before + kWriters && Clock::now() < start + std::chrono::minutes(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double rst_per_s = double(lines_run(writers) - lines_before) * double(kCommandsPerLine) /
                       std::chrono::duration<double>(Clock::now() - start).count();
    for (auto &w : writers) w->shut_down();
    for (auto &w : writers) w->thread.join();
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    state.counters["rst_per_s"] = rst_per_s;
}

void BM_OpcBesideVxi11Writes(benchmark::State &state) { opc_beside_writers<Vxi11Writer>(state); }
void BM_OpcBesideRawWrites(benchmark::State &state) { opc_beside_writers<RawWriter>(state); }
BENCHMARK(BM_OpcBesideVxi11Writes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OpcBesideRawWrites)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
