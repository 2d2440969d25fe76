// Bus exchanges per SCPI command of tavlo-scpid, counted from the adapter's
// bus trace (KORVAN_TRACE: one line per exchange). Each command runs on a
// fresh server twice: the first time nothing is known of the board yet, the
// second time what the server may keep from the first is known.
//
//   bench_exchanges [--check] [--program PATH]
//
// --check: exit 1 when a setting or query of one channel costs more than its
// one exchange the second time. --program: another build's tavlo-scpid (to
// compare before and after a change).
#include <string>

// The server the processes run: this build's unless --program names another.
static std::string program = TAVLO_SCPID_PROGRAM;
#undef TAVLO_SCPID_PROGRAM
#define TAVLO_SCPID_PROGRAM program
#include "scpid_process.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Counts {
    int writes = 0, queries = 0, other = 0;
    int total() const { return writes + queries + other; }
    std::string text() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%2d (%d W, %d Q%s)", total(), writes, queries, other ? ", +other" : "");
        return buf;
    }
};

// The trace's lines from line `from` on, by kind of exchange.
Counts count_trace(const std::string &path, size_t from, size_t &lines) {
    std::ifstream f(path);
    std::string line;
    Counts c;
    size_t n = 0;
    while (std::getline(f, line)) {
        if (n++ < from) continue;
        if (line.find(" write W=") != std::string::npos)
            ++c.writes;
        else if (line.find(" query W=") != std::string::npos)
            ++c.queries;
        else
            ++c.other;
    }
    lines = n;
    return c;
}

struct Row {
    const char *command;
    bool one_exchange;  // the goal: the write (or the read) alone once the board is known
};

}  // namespace

int main(int argc, char **argv) {
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--check") {
            check = true;
        } else if (a == "--program" && i + 1 < argc) {
            program = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_exchanges [--check] [--program PATH]\n");
            return 2;
        }
    }
    const Row rows[] = {
        {"ANAL:VOLT 1,(@1)", true},
        {"ANAL:STAT ON,(@1)", true},
        {"POW:VOLT 5,(@1)", true},
        {"POW:CURR 0.5,(@1)", true},
        {"POW:STAT ON,(@1)", true},
        {"ROUT:CLOS (@1)", true},
        {"ANAL:VOLT:LIM:UPP 5,(@1)", true},
        {"ANAL:VOLT MAX,(@1)", true},
        {"ANAL:VOLT 1,(@1:8)", false},
        {"ANAL:VOLT? (@1)", true},
        {"ANAL:STAT? (@1)", true},
        {"POW:VOLT? (@1)", true},
        {"POW:CURR? (@1)", true},
        {"POW:STAT? (@1)", true},
        {"ROUT:CLOS? (@1)", true},
        {"ANAL:VOLT?", false},
        {"*RST", false},
    };
    char dir[] = "/tmp/bench-exchanges-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    std::string trace = std::string(dir) + "/trace";
    setenv("KORVAN_TRACE", trace.c_str(), 1);

    std::printf("%-26s %-20s %-20s\n", "command", "first", "again");
    bool over = false;
    for (const Row &row : rows) {
        std::remove(trace.c_str());
        bench::ScpidProcess server({"--slot", "5", "--no-vxi11"});
        bench::LineClient client(server.port);
        size_t at = 0;
        count_trace(trace, 0, at);
        Counts runs[2];
        for (Counts &c : runs) {
            // *OPC? answers after the command: its exchanges are all in the trace by then.
            client.send(std::string(row.command) + "\n*OPC?\n");
            if (std::string(row.command).find('?') != std::string::npos) client.line();  // the query's reply
            client.line();
            client.send("SYST:ERR?\n");
            std::string error = client.line();
            if (error.rfind("0,", 0) != 0) {
                std::fprintf(stderr, "%s: %s\n", row.command, error.c_str());
                return 2;
            }
            c = count_trace(trace, at, at);
        }
        std::printf("%-26s %-20s %-20s\n", row.command, runs[0].text().c_str(), runs[1].text().c_str());
        over = over || (row.one_exchange && runs[1].total() > 1);
    }
    std::remove(trace.c_str());
    rmdir(dir);
    if (check && over) {
        std::printf("a command of one channel costs more than one exchange once the board is known\n");
        return 1;
    }
    return 0;
}
