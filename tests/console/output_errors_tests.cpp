// Standard output that cannot be written (a full disk, a closed pipe): the
// run ends at once with status 1 and one line on standard error, and nothing
// further reaches the board (the bus trace shows every exchange).
#include "transcript.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kFull[] = "TAVLO-Test: write error: No space left on device\n";
constexpr char kPipe[] = "TAVLO-Test: write error: Broken pipe\n";

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string port;
    std::string input;
    bool closed_pipe;  // else standard output is /dev/full
    std::string err;   // all of standard error
    int status;
    std::string trace;  // the bus exchanges, without their time stamps
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class OutputErrorTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavlo_output_errors_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        trace_ = dir_ + "/trace";
    }
    void TearDown() override {
        unlink(trace_.c_str());
        rmdir(dir_.c_str());
    }

    std::string Exchanges() {
        std::ifstream in(trace_);
        std::ostringstream out;
        for (std::string line; std::getline(in, line);) out << line.substr(line.find(' ') + 1) << "\n";
        return out.str();
    }

    std::string dir_;
    std::string trace_;
};

TEST_P(OutputErrorTest, EndsAtTheFailedWrite) {
    const Case &c = GetParam();
    ConsoleRun run;
    run.args = c.args;
    run.port = c.port;
    run.input = c.input;
    if (c.closed_pipe)
        run.close_output = true;
    else
        run.output_file = "/dev/full";
    run.env.push_back({"KORVAN_TRACE", trace_});
    const ConsoleResult r = RunConsole(run);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(Exchanges(), c.trace);
}

std::string CaseName(const testing::TestParamInfo<Case> &info) { return info.param.name; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, OutputErrorTest,
    testing::Values(
        // The channel prompt is the first output; its flush fails before the
        // voltage is read: the capability query is the only exchange, nothing
        // is set and the scan never runs.
        Case{"FullDiskAtPrompt", {"-q"}, "sim:analog=2", "A1\n5\nq", false, kFull, 1,
             "bus=private slot=05h dev=1 query W=[38] rstart R=[18 FC E8 03 02] stop status=0 ok\n"},
        // The start-up lines and the help cannot be written: not even the
        // first key is run.
        Case{"FullDiskAtStartUp", {}, "sim", "qA1\n5\n", false, kFull, 1, ""},
        // A closed pipe: SIGPIPE does not end the program, the failed write
        // does. The slot line (or the start-up) is the first output; the scan
        // after it never runs.
        Case{"ClosedPipeQuiet", {"-q"}, "sim", "oq", true, kPipe, 1, ""},
        Case{"ClosedPipeDebug", {"-d"}, "sim", "oq", true, kPipe, 1, ""},
        // A run that has nothing to write loses nothing: status 0 as ever.
        Case{"NothingWritten", {"-q"}, "sim", "\x1b", false, "", 0, ""}),
    CaseName);
// clang-format on

}  // namespace
