// TAVLO-Test on a shared simulated bus: what one run sets, the next run
// lists, as on hardware; a private bus next to it stays fresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "transcript.h"

namespace {

TEST(SharedBusTranscript, AValueSetInOneRunIsListedInTheNext) {
    // A bus of this test's own (the default bus is every program's).
    const std::string name = "t" + std::to_string(getpid()) + "-console";
    const std::string segment = "/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + name;
    ConsoleRun set;
    set.args = ModeArgs(Quiet);
    set.port = "sim:shared=" + name + ",analog=2";
    set.input = "A2\n1.5\n";
    ConsoleResult r = RunConsole(set);
    EXPECT_EQ(r.out, "Enter the channel number (1..2): Enter the new analog output voltage in V: ");
    EXPECT_EQ(r.status, 0) << r.err;

    ConsoleRun list;
    list.args = ModeArgs(Quiet);
    list.port = "sim:shared=" + name;
    list.input = "a";
    r = RunConsole(list);
    EXPECT_EQ(r.out, "Analog output voltages:\n\tChannel 1:   0.00V\n\tChannel 2:   1.50V\n");
    EXPECT_EQ(r.status, 0) << r.err;

    list.port = "sim:analog=2";
    r = RunConsole(list);
    EXPECT_EQ(r.out, "Analog output voltages:\n\tChannel 1:   0.00V\n\tChannel 2:   0.00V\n");
    unlink(segment.c_str());
}

}  // namespace
