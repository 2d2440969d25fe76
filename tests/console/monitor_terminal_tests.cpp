// The uptime monitor on a real terminal: a tmux pane runs TAVLO-Test in
// quiet mode, so the monitor's label line is the first thing on the screen
// and starts in column 1. Skipped where tmux is not installed.
#include "tmux_pane.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Rows(const std::string &screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    return rows;
}

// The monitor row cut into its fields by the 1-based columns where they
// begin: labels at 1, 31 and 61, values at 16, 46 and 72.
struct MonitorRow {
    std::string uptime_label, uptime, diff_label, diff, rate_label, rate;
};

MonitorRow Cut(std::string row) {
    row.resize(std::max<size_t>(row.size(), 100), ' ');
    return {row.substr(0, 15),  row.substr(15, 15), row.substr(30, 15),
            row.substr(45, 15), row.substr(60, 11), row.substr(71)};
}

// A field holds one value followed by blanks only; anything left of an
// older, longer value would break the pattern.
const std::regex kUptimeField(R"((\d+:\d\d:\d\d\.\d\d|\d+:\d\d\.\d\d|\d+\.\d\ds) *)");
const std::regex kDiffField(R"( ?-?\d+\.\d\ds *)");
const std::regex kRateField(R"(\d+\.\d\d *)");

class MonitorTerminal : public TmuxTest {
protected:
    // Runs TAVLO-Test -q on the given port; the pane stays after it ends.
    void Start(const std::string &port) {
        std::ostringstream script;
        script << "KORVAN_PORT='" << port << "' " << ConsolePath() << " -q\n"
               << "echo $? > " << dir_ << "/rc\n"
               << "sleep 60\n";
        RunScript(script.str(), 100, 40);
        // A key sent before the program reads keys would be echoed.
        WaitForKeyMode();
    }

    // Esc, then a pause: a byte right behind it would join it as one sequence.
    void Esc() {
        Keys("Escape");
        std::this_thread::sleep_for(150ms);
    }

    std::string ExitStatus() {
        std::string status = WaitForFile("rc");
        while (!status.empty() && status.back() == '\n') status.pop_back();
        return status;
    }
};

bool RateShown(const std::string &screen) {
    const auto rows = Rows(screen);
    return !rows.empty() && std::regex_match(Cut(rows[0]).rate, kRateField);
}

TEST_F(MonitorTerminal, LayoutUpdatesAndEnds) {
    Start("sim:uptime=7");
    Keys("U");
    ASSERT_TRUE(WaitUntil(RateShown)) << Screen();

    const MonitorRow first = Cut(Rows(Screen())[0]);
    EXPECT_EQ(first.uptime_label, "Device uptime: ");
    EXPECT_EQ(first.diff_label, "Diff. to PC/s: ");
    EXPECT_EQ(first.rate_label, "Queries/s: ");
    EXPECT_TRUE(std::regex_match(first.uptime, kUptimeField)) << "[" << first.uptime << "]";
    EXPECT_TRUE(std::regex_match(first.diff, kDiffField)) << "[" << first.diff << "]";
    EXPECT_TRUE(std::regex_match(first.rate, kRateField)) << "[" << first.rate << "]";

    // The uptime moves on; a key other than Esc is swallowed meanwhile.
    Keys("v");
    ASSERT_TRUE(WaitUntil([&](const std::string &s) { return Cut(Rows(s)[0]).uptime != first.uptime; })) << Screen();
    const MonitorRow later = Cut(Rows(Screen())[0]);
    EXPECT_TRUE(std::regex_match(later.uptime, kUptimeField)) << "[" << later.uptime << "]";
    EXPECT_TRUE(std::regex_match(later.diff, kDiffField)) << "[" << later.diff << "]";
    EXPECT_TRUE(std::regex_match(later.rate, kRateField)) << "[" << later.rate << "]";

    // Esc ends the run with one line end: the next command's output starts
    // on the very next row.
    Esc();
    Keys("n");
    ASSERT_TRUE(WaitFor("Product number: 4711001")) << Screen();
    const auto rows = Rows(Screen());
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1], "Product number: 4711001");
    EXPECT_EQ(Screen().find("Firmware version"), std::string::npos) << Screen();

    Keys("Escape");
    EXPECT_EQ(ExitStatus(), "0");
}

// A card restarted while watched: its uptime falls from "1:00:00.xx" back to
// "59:59.xx" on the same row, and nothing of the longer text may stay.
TEST_F(MonitorTerminal, ShorterValueLeavesNothingBehind) {
    Start("sim:uptime=3599.5,pull=1500:0");
    Keys("U");
    ASSERT_TRUE(WaitUntil([](const std::string &s) { return Cut(Rows(s)[0]).uptime.starts_with("1:00:0"); }))
        << Screen();
    std::string seen;
    ASSERT_TRUE(WaitUntil([&](const std::string &s) {
        seen = Cut(Rows(s)[0]).uptime;
        return seen.starts_with("59:59.");
    })) << Screen();
    EXPECT_TRUE(std::regex_match(seen, kUptimeField)) << "[" << seen << "]";
    Esc();
    Esc();
    EXPECT_EQ(ExitStatus(), "0");
}

// Every query fails: error reports fill the screen, and Esc still ends the
// monitor; the program goes on taking commands.
TEST_F(MonitorTerminal, FailingQueriesStillLeaveOnEsc) {
    Start("sim:fail=cmd:0x05");
    Keys("U");
    ASSERT_TRUE(WaitFor("Error at TAVLO_GetUptime")) << Screen();
    std::this_thread::sleep_for(200ms);
    Esc();
    Keys("v");
    ASSERT_TRUE(WaitFor("Firmware version: 1-05")) << Screen();
    Keys("Escape");
    EXPECT_EQ(ExitStatus(), "0");
}

}  // namespace
