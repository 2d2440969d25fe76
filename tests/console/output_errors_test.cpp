// Standard output that cannot be written (a full disk, a closed pipe): the
// run ends at once with status 1 and one line on standard error, and nothing
// further reaches the board (the bus trace shows every exchange).
#include "transcript.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

class OutputErrorTest : public testing::Test {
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

    ConsoleResult Run(ConsoleRun run) {
        run.env.push_back({"KORVAN_TRACE", trace_});
        return RunConsole(run);
    }

    // The bus exchanges of the run, the time stamp of each line left out.
    std::string Exchanges() {
        std::ifstream in(trace_);
        std::ostringstream out;
        for (std::string line; std::getline(in, line);) out << line.substr(line.find(' ') + 1) << "\n";
        return out.str();
    }

    std::string dir_;
    std::string trace_;
};

// The channel prompt is the first output; its flush fails before the
// voltage is read, so the capability query is the only exchange and
// nothing is set.
TEST_F(OutputErrorTest, FullDiskEndsBeforeTheSetpointIsSent) {
    ConsoleRun run;
    run.args = {"-q"};
    run.port = "sim:analog=2";
    run.input = "A1\n5\nq";
    run.output_file = "/dev/full";
    const ConsoleResult r = Run(run);
    EXPECT_EQ(r.err, "TAVLO-Test: write error: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(Exchanges(), "slot=05h dev=1 query W=[38] rstart R=[18 FC E8 03 02] stop status=0 ok\n");
}

// Normal mode: the start-up lines and the help cannot be written, so not
// even the first key is run.
TEST_F(OutputErrorTest, FullDiskAtStartUp) {
    ConsoleRun run;
    run.port = "sim";
    run.input = "qA1\n5\n";
    run.output_file = "/dev/full";
    const ConsoleResult r = Run(run);
    EXPECT_EQ(r.err, "TAVLO-Test: write error: No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Exchanges(), "");
}

// A closed pipe: SIGPIPE does not end the program, the failed write does.
// The slot line is the first output; the scan after it never runs.
TEST_F(OutputErrorTest, ClosedPipeEndsBeforeTheNextCommand) {
    for (const char *mode : {"-q", "-d"}) {
        SCOPED_TRACE(mode);
        ConsoleRun run;
        run.args = {mode};
        run.port = "sim";
        run.input = "oq";
        run.close_output = true;
        const ConsoleResult r = Run(run);
        EXPECT_EQ(r.err, "TAVLO-Test: write error: Broken pipe\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(Exchanges(), "");
    }
}

// A run that has nothing to write loses nothing: status 0 as ever.
TEST_F(OutputErrorTest, NothingWrittenIsNoFailure) {
    ConsoleRun run;
    run.args = {"-q"};
    run.port = "sim";
    run.input = "\x1b";
    run.output_file = "/dev/full";
    const ConsoleResult r = Run(run);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
