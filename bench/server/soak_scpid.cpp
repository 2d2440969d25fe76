// Soak of tavlo-scpid: 32 clients send random valid and invalid commands for
// a long time (10 minutes unless told otherwise). Every reply is checked in
// order: a tagged marker after each command must come back as sent, a query
// must answer in its format, an invalid command must leave its error code.
// The server's resident size is sampled: it must stay flat.
//
//   soak_scpid [--seconds N] [--clients N] [--hostile] [--no-size-rule]
//
// --no-size-rule: the size is printed but does not decide the exit status (a
// run too short for the buffers in flight to settle, as the test suite's).
//
// --hostile: the server also serves its web page, and hostile clients run
// beside the well-behaved ones (hostile_clients.h): requests that once
// aborted the server, slowloris, 60 KB lines of costly queries, clients
// that never read; and over VXI-11 (hostile_vxi11.h) lock holders that go
// silent, link floods and 1 MiB records. Well-behaved GET /api/board
// requests and a well-behaved VXI-11 link's requests must all succeed. The
// attackers come from addresses of their own (127.0.0.2, 127.0.0.3), so the
// limits per address are what keeps them from the others' places.
//
// Exit status 0 when no reply was lost, wrong or out of order, the server
// still runs, and the size at the end is within 1 MiB of the size after the
// first tenth of the run (with --hostile: within 4 MiB of the highest size
// in the first half).
#include "hostile_clients.h"
#include "hostile_vxi11.h"
#include "scpid_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Query {
    const char *text;
    const char *reply;  // regular expression
};
const Query kQueries[] = {
    {"*IDN?", "TAVLO,4711001,0,1\\.05"},
    {"ANAL:VOLT? (@1:3)", "-?\\d+\\.\\d\\d(,-?\\d+\\.\\d\\d){2}"},
    {"POW:CURR?", "\\d+\\.\\d{3}(,\\d+\\.\\d{3}){3}"},
    {"ROUT:CLOS?", "[01](,[01]){7}"},
    {"MEAS:SUPP?;TEMP?", "\\d+\\.\\d{3},\\d+\\.\\d{3};-?\\d+\\.\\d\\d"},
    {"SYST:CAP:POW?", "4,0\\.00,30\\.00,3\\.000"},
    {"*STB?;*ESR?", "\\d+;\\d+"},
    {"SYST:UPT?", "\\d+\\.\\d{3}"},
};
const char *const kSettings[] = {
    "ANAL:VOLT 1.25,(@1:3)",
    "ANAL:VOLT -2500MV,(@2)",
    "ANAL:STAT ON,(@1,3)",
    "ANAL:STAT OFF,(@1:8)",
    "POW:CURR 250MA,(@1:4)",
    "POW:VOLT 12,(@2)",
    "ROUT:CLOS (@1:4)",
    "ROUT:OPEN (@2:8)",
    "*OPC",
    "*WAI",
};
struct Invalid {
    const char *text;
    const char *code;
};
const Invalid kInvalid[] = {
    {"BOGUS:CMD 1", "-113"},        {"ANAL:VOLT 99,(@1)", "-222"},  {"ANAL:VOLT 1,(@9)", "-222"},
    {"ANAL:VOLT ABC,(@1)", "-104"}, {"ANAL:VOLT 1", "-109"},        {"POW:VOLT 2A,(@1)", "-224"},
    {"ANAL$VOLT", "-101"},          {"ANAL:VOLT 1,(@1),2", "-108"}, {"ANAL:STAT MAYBE,(@1)", "-224"},
};

// Set with --hostile: another client may hold the device lock at any time.
bool lock_contended = false;

struct Totals {
    std::atomic<long> commands{0}, replies{0}, failures{0};
    std::mutex m;
    std::string first_failure;
    void fail(const std::string &what) {
        if (failures++ == 0) {
            std::lock_guard<std::mutex> l(m);
            first_failure = what;
        }
    }
};

void client(int port, unsigned seed, double seconds, Totals &totals) {
    std::mt19937 rng(seed);
    std::vector<std::regex> patterns;
    for (const Query &q : kQueries) patterns.emplace_back(q.reply);
    bench::LineClient c(port);
    // A reply that never comes is a failure, not a soak that never ends.
    timeval tv{30, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto t0 = Clock::now();
    long marker = 0;
    try {
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
            ++marker;
            std::string tag = std::to_string(marker % 256);
            int kind = int(rng() % 3);
            if (kind == 0) {
                size_t i = rng() % std::size(kQueries);
                c.send(std::string(kQueries[i].text) + "\n*ESE " + tag + ";*ESE?\n");
                std::string r = c.line();
                if (!std::regex_match(r, patterns[i])) totals.fail(std::string(kQueries[i].text) + " -> " + r);
                ++totals.replies;
            } else if (kind == 1) {
                c.send(std::string(kSettings[rng() % std::size(kSettings)]) + "\n*ESE " + tag + ";*ESE?\n");
            } else {
                const Invalid &bad = kInvalid[rng() % std::size(kInvalid)];
                c.send(std::string("*CLS\n") + bad.text + "\nSYST:ERR?;*ESE " + tag + ";*ESE?\n");
                std::string r = c.line();
                size_t semi = r.rfind(';');
                // While a silent VXI-11 client holds the lock (--hostile), a setting with an execution error may be
                // refused for the lock first: -203 is a right answer then too.
                bool locked = lock_contended && bad.code[1] == '2' && r.rfind("-203,\"", 0) == 0;
                if (semi == std::string::npos || (r.rfind(std::string(bad.code) + ",\"", 0) != 0 && !locked))
                    totals.fail(std::string(bad.text) + " -> " + r);
                if (semi == std::string::npos || r.substr(semi + 1) != tag) totals.fail("marker " + tag + " -> " + r);
                ++totals.replies;
                ++totals.commands;
                continue;
            }
            std::string m = c.line();
            if (m != tag) totals.fail("marker " + tag + " -> " + m);
            ++totals.replies;
            ++totals.commands;
        }
    } catch (const std::exception &e) {
        totals.fail(std::string("client: ") + e.what());
    }
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 600;
    int clients = 32;
    bool hostile = false, size_rule = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--hostile")
            hostile = lock_contended = true;
        else if (a == "--no-size-rule")
            size_rule = false;
        else if (i + 1 >= argc)
            break;
        else if (a == "--seconds")
            seconds = std::atof(argv[++i]);
        else if (a == "--clients")
            clients = std::atoi(argv[++i]);
    }
    // Room for the well-behaved clients (up to 32, a VXI-11 link, web requests) beside each attacker's address
    // at its limit; silent VXI-11 lock holders lose their links after 5 s.
    bench::ScpidProcess scpid(hostile ? std::vector<std::string>{"--http", "127.0.0.1:0", "--max-clients", "120",
                                                                 "--max-per-address", "40", "--idle-timeout", "5"}
                                      : std::vector<std::string>{});
    bench::HostileCounts hostile_counts;
    bench::HostileVxi11Counts vxi11_counts;
    std::optional<bench::HostileClients> attackers;
    std::optional<bench::HostileVxi11> vxi11_attackers;
    if (hostile) {
        attackers.emplace(scpid.port, scpid.http_port, hostile_counts);
        vxi11_attackers.emplace(scpid.core_port, vxi11_counts);
    }
    Totals totals;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(client, scpid.port, unsigned(1000 + i), seconds, std::ref(totals));

    auto t0 = Clock::now();
    long early = -1, peak = 0, last = 0;
    std::vector<long> late;  // the last quarter's samples
    double sample = std::max(1.0, seconds / 20);
    std::printf("%8s %10s %12s\n", "seconds", "rss_kib", "commands");
    for (double next = sample; next <= seconds + 0.01; next += sample) {
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(next));
        last = scpid.rss_kib();
        peak = std::max(peak, last);
        // Hostile clients' buffers come and go (a never-reading client's MiB of replies, 60 KB lines): the
        // size to compare with is the highest of the first half, not one sample.
        if (next >= seconds / 10 && (hostile ? next <= seconds / 2 : early < 0)) early = std::max(early, last);
        if (next > seconds * 3 / 4) late.push_back(last);
        std::printf("%8.0f %10ld %12ld\n", next, last, totals.commands.load());
        std::fflush(stdout);
    }
    for (auto &t : threads) t.join();
    attackers.reset();
    vxi11_attackers.reset();
    bool running = kill(scpid.pid, 0) == 0 && waitpid(scpid.pid, nullptr, WNOHANG) == 0;
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // With --hostile, records of 1 MiB are in flight at any moment (up to the buffers' shared budget), so one
    // sample says little: the median of the last quarter is compared, with the highest of the first half.
    long end = last;
    if (hostile && !late.empty()) {
        std::sort(late.begin(), late.end());
        end = late[late.size() / 2];
    }
    bool flat = end <= early + (hostile ? 4096 : 1024);
    std::printf("%d clients, %.0f s: %ld commands (%.0f/s), %ld replies checked, %ld wrong or missing%s%s\n", clients,
                elapsed, totals.commands.load(), double(totals.commands) / elapsed, totals.replies.load(),
                totals.failures.load(), totals.failures ? ", first: " : "", totals.first_failure.c_str());
    std::printf("resident size: %ld KiB %s %.0f s, %ld KiB at the end%s, peak %ld KiB: %s\n", early,
                hostile ? "at most up to" : "after", hostile ? seconds / 2 : seconds / 10, end,
                hostile ? " (median of the last quarter)" : "", peak,
                flat ? "flat" : "GROWING");
    bool good_web = true;
    if (hostile) {
        std::printf(
            "hostile: %ld trigger rounds, %ld trickling connections, %ld heavy lines, %ld never-reading "
            "connections; well-behaved GET /api/board: %ld, %ld failed; server %s\n",
            hostile_counts.triggers.load(), hostile_counts.trickle_connections.load(),
            hostile_counts.heavy_lines.load(), hostile_counts.deaf_connections.load(),
            hostile_counts.good_requests.load(), hostile_counts.good_failures.load(), running ? "running" : "GONE");
        std::printf("hostile VXI-11: %ld silent lock holders, %ld flooded links, %ld records of 1 MiB; well-behaved "
                    "link requests: %ld, %ld failed%s%s\n",
                    vxi11_counts.stalled_holders.load(), vxi11_counts.flooded_links.load(),
                    vxi11_counts.big_records.load(), vxi11_counts.good_requests.load(),
                    vxi11_counts.good_failures.load(), vxi11_counts.good_failures ? ", first: " : "",
                    vxi11_counts.failure_noted ? vxi11_counts.first_failure.c_str() : "");
        good_web = hostile_counts.good_failures == 0 && hostile_counts.good_requests > 0 &&
                   vxi11_counts.good_failures == 0 && vxi11_counts.good_requests > 0;
    }
    return totals.failures == 0 && (flat || !size_rule) && running && good_web ? 0 : 1;
}
