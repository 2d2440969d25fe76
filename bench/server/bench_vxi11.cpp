// tavlo-scpid over VXI-11 against its own raw socket, in one run: the *IDN? round trip of one client
// (device_write + device_read; goal: at most 2.5x the raw query's), and the aggregate queries per second of 16
// lockstep links (goal: at least 60% of 16 raw connections').
//
//   bench_vxi11 [--seconds S]     S seconds per measurement (default 3)
#include "scpid_process.h"
#include "vxi11_link.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// *IDN? over a link of its own, the write encoded once.
class Vxi11Client {
public:
    explicit Vxi11Client(int port) : link_(port), write_(link_.encode_write("*IDN?\n")) {}

    // *IDN? written with END, its reply read.
    size_t query() {
        if (bench::Vxi11Link::error_of(link_.call(write_)) != 0) throw std::runtime_error("device_write");
        std::string reply = link_.call(link_.encoded_read());
        if (bench::Vxi11Link::error_of(reply) != 0) throw std::runtime_error("device_read");
        return reply.size();
    }

private:
    bench::Vxi11Link link_;
    std::string write_;
};

void ask(bench::LineClient &c) { c.send("*IDN?\n"), c.line(); }
void ask(Vxi11Client &c) { c.query(); }

// Mean microseconds of one client's query for about `seconds`.
double round_trip_us(const std::function<void()> &query, double seconds) {
    for (int i = 0; i < 500; ++i) query();
    long n = 0;
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        for (int i = 0; i < 100; ++i) query();
        n += 100;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / double(n);
}

// Queries per second of `clients` lockstep clients of the type Client together.
template <class Client> double lockstep_qps(int port, int clients, double seconds) {
    std::atomic<long> total{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            Client c(port);
            ask(c);
            ++ready;
            while (!go) std::this_thread::yield();
            long n = 0;
            while (!stop) ask(c), ++n;
            total += n;
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto &t : threads) t.join();
    return double(total) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[++i]);
    bench::ScpidProcess scpid({"--max-clients", "100", "--max-per-address", "100"});

    // Interleaved, so a change in the machine's load hits both alike.
    double raw_us = 0, vxi_us = 0;
    {
        bench::LineClient raw(scpid.port);
        Vxi11Client vxi(scpid.core_port);
        for (int round = 0; round < 3; ++round) {
            raw_us += round_trip_us([&] { ask(raw); }, seconds / 3);
            vxi_us += round_trip_us([&] { vxi.query(); }, seconds / 3);
        }
    }
    raw_us /= 3, vxi_us /= 3;
    // Short rounds, the order swapped each time, so both meet the same load of a busy machine. The server's own
    // CPU time per query is counted too: unlike the rates, it hardly depends on what else the machine runs.
    double raw_qps = 0, vxi_qps = 0, raw_cpu = 0, vxi_cpu = 0, raw_queries = 0, vxi_queries = 0;
    auto measure = [&](bool vxi) {
        double cpu0 = scpid.cpu_seconds();
        double qps = vxi ? lockstep_qps<Vxi11Client>(scpid.core_port, 16, seconds / 6)
                         : lockstep_qps<bench::LineClient>(scpid.port, 16, seconds / 6);
        double cpu = scpid.cpu_seconds() - cpu0;
        (vxi ? vxi_qps : raw_qps) += qps;
        (vxi ? vxi_cpu : raw_cpu) += cpu;
        (vxi ? vxi_queries : raw_queries) += qps * seconds / 6;
    };
    for (int round = 0; round < 6; ++round) {
        measure(round % 2);
        measure(!(round % 2));
    }
    double ratio = vxi_us / raw_us, share = vxi_qps / raw_qps;
    std::printf("*IDN? round trip, 1 client: raw %.1f us, VXI-11 %.1f us: %.2fx (goal <= 2.5x) %s\n", raw_us, vxi_us,
                ratio, ratio <= 2.5 ? "met" : "MISSED");
    std::printf("16 lockstep clients: raw %.0f q/s, VXI-11 %.0f q/s: %.0f%% (goal >= 60%%) %s\n", raw_qps / 6,
                vxi_qps / 6, 100 * share, share >= 0.6 ? "met" : "MISSED");
    std::printf("server CPU per query, 16 lockstep clients: raw %.1f us, VXI-11 %.1f us (information)\n",
                1e6 * raw_cpu / raw_queries, 1e6 * vxi_cpu / vxi_queries);
    return ratio <= 2.5 && share >= 0.6 ? 0 : 1;
}
