// The journal's cost and size.
//
// 1. A write through the owner (the local socket, as tavlo and Python reach the board while tavlo-scpid runs):
//    the same settings against a server with the journal (--state-dir) and one without, in alternating rounds
//    on one shared simulated bus; the ratio of the medians (goal: at most 1.2x).
// 2. A day of one write a second: 86400 entries as the server writes them, timestamped a second apart, into a
//    fresh file; its size against the default retention.
//
//   bench_journal [--rounds N] [--writes N]
#include "scpid_process.h"

#include "tavlo_common/board.h"
#include "tavlo_common/owner.h"
#include "tavlo_journal/journal_db.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace common = tavlo::common;
namespace journal = tavlo::journal;
using Clock = std::chrono::steady_clock;

// Microseconds per write of `writes` settings through the owner of port.
double write_us(const std::string &port, int writes) {
    common::owner::open_port(port);
    if (!common::owner::linked()) throw std::runtime_error("no owner on " + port);
    uint8_t slot = common::choose_slot(std::nullopt);
    const common::Quantity &volt = *common::find_quantity(common::Kind::Analog, "volt");
    auto caps = common::read_capabilities(slot);
    for (int i = 0; i < 50; ++i) common::apply_to_channel(slot, common::Kind::Analog, 1, {{&volt, 0.01 * i}}, caps);
    auto start = Clock::now();
    for (int i = 0; i < writes; ++i)
        common::apply_to_channel(slot, common::Kind::Analog, 1 + i % 8, {{&volt, 0.01 * (i % 500)}}, caps);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / writes;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 5, writes = 2000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--writes" && i + 1 < argc)
            writes = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_journal [--rounds N] [--writes N]\n");
            return 2;
        }
    }
    std::string dir = std::filesystem::temp_directory_path() / ("bench-journal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/sockets");
    std::filesystem::create_directories(dir + "/state");
    setenv("TAVLO_SOCKET_DIR", (dir + "/sockets").c_str(), 1);
    std::string bus = "bench-journal-" + std::to_string(getpid());
    std::string port = "sim:shared=" + bus + ",slot=5";
    int status = 0;
    try {
        std::vector<double> without, with;
        for (int r = 0; r < rounds; ++r) {
            {
                bench::ScpidProcess server({"--no-vxi11"}, port);
                without.push_back(write_us(port, writes));
            }
            {
                bench::ScpidProcess server({"--no-vxi11", "--state-dir", dir + "/state"}, port);
                with.push_back(write_us(port, writes));
            }
        }
        double a = median(without), b = median(with);
        std::printf("write through the owner, %d rounds of %d writes: without the journal %.1f us, with %.1f us: "
                    "%.2fx (goal at most 1.2x)\n",
                    rounds, writes, a, b, b / a);
        if (b / a > 1.2) status = 1;

        // A day of one write a second, as the server writes it (batches of a second's commit interval).
        std::string path = dir + "/day.db";
        {
            auto db = journal::Database::open_writer(path);
            const double t0 = 1797120000;  // 2026-12-13T00:00:00Z
            std::vector<journal::Entry> batch;
            for (int s = 0; s < 86400; ++s) {
                journal::Entry e;
                e.t = t0 + s + 0.123;
                e.event = "change";
                e.front_end = "local";
                e.client = "user labuser pid 41234";
                e.slot = 5;
                e.kind = "analog";
                e.channel = 1 + s % 8;
                e.quantity = "volt";
                e.before = 0.01 * (s % 1000);
                e.after = 0.01 * ((s + 1) % 1000);
                batch.push_back(std::move(e));
                if (batch.size() == 600) db.insert(batch), batch.clear();
            }
            db.insert(batch);
            journal::Retention defaults;
            auto start = Clock::now();
            size_t removed = db.prune(t0 + 86400, defaults);
            double prune_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // One commit of one entry, synced: what the writer thread spends at most once per interval.
            start = Clock::now();
            db.insert({batch.empty() ? journal::Entry{.t = t0, .event = "start", .front_end = "server"} : batch[0]});
            double commit_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            uint64_t used = db.used_bytes();
            std::printf("a day of one write a second: 86400 entries, %.1f MiB in use (%.0f bytes an entry); default "
                        "retention %.0f days or %.0f MiB: %.1f such days fit; pruning removed %zu entries in %.1f ms; "
                        "one synced commit %.2f ms\n",
                        used / 1048576.0, double(used) / 86400, defaults.max_age_s / 86400,
                        defaults.max_bytes / 1048576.0, double(defaults.max_bytes) / double(used), removed, prune_ms,
                        commit_ms);
        }
        std::printf("the file after the writer closed it: %.1f MiB\n",
                    std::filesystem::file_size(path) / 1048576.0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_journal: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    unlink(("/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + bus).c_str());
    return status;
}
