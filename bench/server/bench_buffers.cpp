// tavlo-scpid's memory while 64 VXI-11 connections send records of 1 MiB (the largest taken) as fast as it reads
// them, never reading a reply: the resident size before, its peak during, and their ratio, in one run. The
// connections' buffers share one budget, so the peak stays within a few times the idle size (goal: at most 5x;
// without the budget it was about 30x).
//
//   bench_buffers [--seconds S] [--connections N]     S seconds of sending (default 5), N connections (default 64)
#include "scpid_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

using Clock = std::chrono::steady_clock;

// A record of one last fragment of n bytes (record marking: the length with the top bit set).
std::string record(size_t n) {
    uint32_t mark = htonl(uint32_t(n) | 0x80000000u);
    std::string r(reinterpret_cast<const char *>(&mark), 4);
    r.append(n, '\x5a');
    return r;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    timeval t{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 5;
    int connections = 64;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[++i]);
        if (a == "--connections") connections = std::atoi(argv[++i]);
    }
    // Every connection comes from 127.0.0.1: room for them all, so the buffers alone are measured.
    bench::ScpidProcess scpid({"--max-clients", "100", "--max-per-address", "1000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = scpid.rss_kib();
    const std::string one = record(1024 * 1024);
    std::atomic<long> peak{before};
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, closed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < connections; ++i)
        senders.emplace_back([&] {
            int fd = connect_to(scpid.core_port);
            size_t at = 0;
            while (!stop) {
                ssize_t n = ::send(fd, one.data() + at, one.size() - at, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (n <= 0) {  // closed by the server: connect again, as an attacker would
                    ++closed;
                    close(fd);
                    fd = connect_to(scpid.core_port);
                    at = 0;
                    continue;
                }
                sent += n;
                at = (at + size_t(n)) % one.size();
            }
            close(fd);
        });
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        long rss = scpid.rss_kib();
        if (rss > peak) peak = rss;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto &t : senders) t.join();
    double ratio = double(peak) / double(before);
    std::printf("connections %d, sent %.1f MiB, closed by the server %ld times\n", connections,
                double(sent) / (1024.0 * 1024.0), long(closed));
    std::printf("rss_before_kib %ld\nrss_peak_kib %ld\nratio %.2f (goal: at most 5)\n", before, long(peak), ratio);
    return ratio <= 5 ? 0 : 1;
}
