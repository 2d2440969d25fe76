// TAVLO-Test on a real terminal: a tmux pane runs it from a small shell
// script that records the terminal's settings (stty -g) before the program
// starts and after it has ended, whichever way it ended. Skipped where tmux
// is not installed.
#include "tmux_pane.h"
#include "transcript.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

class TerminalTest : public TmuxTest {
protected:
    // Starts the program in a fresh pane. A trapped SIGINT (unlike an
    // ignored one) is not passed on, so only the program dies of Ctrl-C and
    // the script goes on to record the settings.
    void Start(const std::string &args = "", const std::string &port = "sim") {
        std::ostringstream script;
        script << "trap : INT\n"
               << "stty -g > " << dir_ << "/before\n"
               << "KORVAN_PORT=" << port << " sh -c 'echo $$ > " << dir_ << "/pid; exec \"$0\" \"$@\"' "
               << ConsolePath() << " " << args << "\n"
               << "echo $? > " << dir_ << "/rc.tmp\n"
               << "stty -g > " << dir_ << "/after\n"
               << "mv " << dir_ << "/rc.tmp " << dir_ << "/rc\n"
               << "sleep 60\n";
        RunScript(script.str(), 100, 50);
    }

    // The program's exit status as the shell saw it, once it has ended.
    std::string WaitForExit() { return WaitForFile("rc"); }

    pid_t ProgramPid() { return static_cast<pid_t>(std::atol(ReadFile(dir_ + "/pid").c_str())); }

    void ExpectSettingsRestored() {
        const std::string before = ReadFile(dir_ + "/before");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(ReadFile(dir_ + "/after"), before);
    }

    static constexpr const char *kHelpEnd = "by 'b'. Example: 123, 7Bh, and 1111011b specify the same number.";
};

TEST_F(TerminalTest, KeysPromptAndEsc) {
    Start();
    ASSERT_TRUE(WaitFor(kHelpEnd)) << Screen();

    // Waiting for a key: no echo, no line buffering, signals and output
    // processing as before.
    const std::string waiting = PaneSettings();
    for (const char *flag : {"-icanon", "-echo", "isig", "opost"})
        EXPECT_TRUE(HasFlag(waiting, flag)) << flag << " in\n" << waiting;

    // Cursor and function keys do nothing: the next output is the slot line.
    Keys("Up Down Left Right Home End NPage PPage IC DC F1 F2 F4 F5 F10 F12 C-Up S-Left");
    Keys("o");
    ASSERT_TRUE(WaitFor("SLX slot number: 05h (5)")) << Screen();
    const std::string screen = Screen();
    EXPECT_NE(screen.find(std::string(kHelpEnd) + "\nSLX slot number: 05h (5)\n"), std::string::npos) << screen;

    // The entry is typed with echo and can be edited.
    Keys("O");
    ASSERT_TRUE(WaitFor("Enter the new SLX slot number:")) << Screen();  // the pane drops trailing blanks
    Keys("-l 12");
    ASSERT_TRUE(WaitFor("Enter the new SLX slot number: 12")) << Screen();
    Keys("BSpace 7 Enter");
    // A key sent before the program is back from line mode would be echoed.
    ASSERT_TRUE(WaitForKeyMode());
    Keys("o");
    ASSERT_TRUE(WaitFor("SLX slot number: 11h (17)")) << Screen();
    EXPECT_NE(Screen().find("Enter the new SLX slot number: 17\nSLX slot number: 11h (17)\n"), std::string::npos)
        << Screen();

    Keys("Escape");
    EXPECT_EQ(WaitForExit(), "0\n");
    EXPECT_TRUE(WaitFor("Program finished")) << Screen();
    ExpectSettingsRestored();
}

// The scan clears the row the cursor is on before its result: here the
// state setter's wrong-value text, which ends without a line end.
TEST_F(TerminalTest, ScanClearsTheRow) {
    Start("-q");
    ASSERT_TRUE(WaitForKeyMode());
    Keys("S");
    ASSERT_TRUE(WaitFor("Enter the channel number (1..8):")) << Screen();
    Keys("1 Enter");
    ASSERT_TRUE(WaitFor("(0: off, 1: on):")) << Screen();
    Keys("5 Enter");
    ASSERT_TRUE(WaitFor("\nWrong value specified!")) << Screen();
    ASSERT_TRUE(WaitForKeyMode());
    Keys("q");
    ASSERT_TRUE(WaitFor("\nDevice found\n")) << Screen();
    EXPECT_EQ(Screen().find("Wrong value"), std::string::npos) << Screen();
    Keys("Escape");
    EXPECT_EQ(WaitForExit(), "0\n");
}

// Esc with keys right behind it (typed ahead, or Alt and a letter) still
// ends the run, and those keys are dropped.
TEST_F(TerminalTest, EscWithKeysBehindIt) {
    Start("-q");
    ASSERT_TRUE(WaitForKeyMode());
    Keys("Escape o");
    EXPECT_EQ(WaitForExit(), "0\n");
    EXPECT_EQ(Screen().find("SLX slot number"), std::string::npos) << Screen();
    ExpectSettingsRestored();
}

// Whatever signal ends the program, it ends by that signal (the shell sees
// 128 + its number) with the terminal as it was.
TEST_F(TerminalTest, EndingSignalsRestoreSettings) {
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        Start("-q");
        Keys("o");  // quiet mode shows nothing before a key
        ASSERT_TRUE(WaitFor("SLX slot number: 05h (5)")) << Screen();
        ASSERT_EQ(kill(ProgramPid(), sig), 0);
        EXPECT_EQ(WaitForExit(), std::to_string(128 + sig) + "\n");
        ExpectSettingsRestored();
        TearDown();
        SetUp();
    }
}

TEST_F(TerminalTest, CtrlCRestoresSettings) {
    Start();
    ASSERT_TRUE(WaitFor(kHelpEnd)) << Screen();
    Keys("C-c");
    EXPECT_EQ(WaitForExit(), "130\n");  // ended by SIGINT itself
    ExpectSettingsRestored();
}

TEST_F(TerminalTest, CtrlCAtPromptRestoresSettings) {
    Start();
    ASSERT_TRUE(WaitFor(kHelpEnd)) << Screen();
    Keys("O");
    ASSERT_TRUE(WaitFor("Enter the new SLX slot number:")) << Screen();  // the pane drops trailing blanks
    Keys("-l 3");
    ASSERT_TRUE(WaitFor("Enter the new SLX slot number: 3")) << Screen();
    Keys("C-c");
    EXPECT_EQ(WaitForExit(), "130\n");
    ExpectSettingsRestored();
}

TEST_F(TerminalTest, StartUpFailuresRestoreSettings) {
    Start("", "sim:fail=Open");
    EXPECT_EQ(WaitForExit(), "1\n");
    EXPECT_TRUE(WaitFor("Error at KORVAN_Open")) << Screen();
    ExpectSettingsRestored();
}

// Standard output that cannot be written ends the run with status 1, one
// line on standard error, and the terminal as it was.
TEST_F(TerminalTest, FailedWriteRestoresSettings) {
    Start("-q >/dev/full 2>" + dir_ + "/err");
    ASSERT_TRUE(WaitForKeyMode());
    Keys("O");
    EXPECT_EQ(WaitForExit(), "1\n");
    EXPECT_EQ(ReadFile(dir_ + "/err"), "TAVLO-Test: write error: No space left on device\n");
    ExpectSettingsRestored();
}

}  // namespace

// Ctrl-Z hands the terminal back in its own settings while the program is
// stopped; continuing it takes keys one by one again.
TEST_F(TerminalTest, CtrlZRestoresAndContinueResumes) {
    Start();
    ASSERT_TRUE(WaitFor(kHelpEnd)) << Screen();
    ASSERT_TRUE(WaitForKeyMode());
    const std::string before = ReadFile(dir_ + "/before");
    Keys("C-z");
    bool restored = false;
    for (int i = 0; i < 500 && !restored; ++i) {
        restored = HasFlag(PaneSettings(), "icanon") && HasFlag(PaneSettings(), "echo");
        if (!restored) usleep(10000);
    }
    EXPECT_TRUE(restored) << PaneSettings();
    ASSERT_EQ(kill(ProgramPid(), SIGCONT), 0);
    ASSERT_TRUE(WaitForKeyMode());
    Keys("o");
    ASSERT_TRUE(WaitFor("SLX slot number: 05h (5)")) << Screen();
    Keys("Escape");
    EXPECT_EQ(WaitForExit(), "0\n");
    ExpectSettingsRestored();
}
