// Each list step's start against its plan, from the bus trace of tavlo-scpid on a private simulated bus: lists of
// 1, 10 and 100 ms dwells, alone and with 16 clients querying at full speed. A step's start is its write's line in
// the trace; its plan is the first step's start plus the dwells before it. Prints the median and the 99th
// percentile of the error, and the last step's (the drift over the whole list).
#include "../server/scpid_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Seconds since midnight of a trace line's local time "2026-03-01T14:03:07.123544".
double time_of(const std::string &line) {
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600.0 + m * 60.0 + s;
}

std::vector<double> write_times(const std::string &trace, size_t from_line) {
    std::ifstream f(trace);
    std::string line;
    std::vector<double> out;
    for (size_t n = 0; std::getline(f, line); ++n)
        if (n >= from_line && line.find(" write W=[") != std::string::npos) out.push_back(time_of(line));
    return out;
}

size_t lines_of(const std::string &trace) {
    std::ifstream f(trace);
    std::string line;
    size_t n = 0;
    while (std::getline(f, line)) ++n;
    return n;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void run(const std::string &trace, int port, int dwell_ms, int points, int count, int clients) {
    bench::LineClient c(port);
    std::string values;
    for (int i = 0; i < points; ++i) values += (i % 2 ? "1," : "2,");
    c.send("*RST;:LIST:CLE;:ANAL:LIST:VOLT " + values + "(@1)\n");
    c.send("LIST:DWEL " + std::to_string(dwell_ms / 1000.0) + ";COUN " + std::to_string(count) +
           ";:TRIG:SOUR IMM\n");
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < clients; ++i)
        load.emplace_back([&] {
            bench::LineClient q(port);
            while (!stop) {
                q.send("ANAL:VOLT? (@2)\n");
                q.line();
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.send("*OPC?\n");
    c.line();
    size_t start = lines_of(trace);
    c.send("INIT;*OPC?\n");
    c.line();
    stop = true;
    for (auto &t : load) t.join();
    c.send("SYST:ERR?\n");
    std::string err = c.line();
    std::vector<double> t = write_times(trace, start);
    if (t.size() != size_t(points) * size_t(count)) {
        std::printf("%6d ms %8d clients: %zu writes of %d steps (%s)\n", dwell_ms, clients, t.size(),
                    points * count, err.c_str());
        return;
    }
    // The plan's origin is not in the trace; no step starts before its plan, so the origin is at most the
    // earliest of t[i] - plan[i]: errors are counted from there (each step's lateness beyond the least late one's).
    double origin = t[0];
    for (size_t i = 0; i < t.size(); ++i) origin = std::min(origin, t[i] - double(i) * dwell_ms / 1000.0);
    std::vector<double> error_us;
    for (size_t i = 0; i < t.size(); ++i) error_us.push_back((t[i] - origin - double(i) * dwell_ms / 1000.0) * 1e6);
    std::printf("%6d ms %8d %8zu %12.0f %12.0f %14.0f\n", dwell_ms, clients, t.size(), percentile(error_us, 0.5),
                percentile(error_us, 0.99), error_us.back());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    char path[] = "/tmp/bench-sequence-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    std::string trace = path;
    setenv("KORVAN_TRACE", path, 1);
    int status = 0;
    {
        bench::ScpidProcess server({"--no-vxi11", "--max-per-address", "64", "--max-clients", "64"}, "sim:slot=5");
        unsetenv("KORVAN_TRACE");
        std::printf("%9s %8s %8s %12s %12s %14s\n", "dwell", "clients", "steps", "median_us", "p99_us", "last_step_us");
        struct Case {
            int dwell_ms, points, count;
        };
        for (Case k : {Case{1, 1000, 1}, Case{10, 200, 1}, Case{100, 20, 1}})
            for (int clients : {0, 16}) run(trace, server.port, k.dwell_ms, k.points, k.count, clients);
        // 10,000 steps: the drift over a long list.
        if (!quick) run(trace, server.port, 1, 1000, 10, 0);
    }
    std::remove(path);
    return status;
}
