// A gtest fixture base for runs on a real terminal: a tmux server of the
// test's own (private socket) with one pane, a scratch folder, and waits on
// what the pane shows. Tests are skipped where tmux is not installed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

// Runs a shell command and returns its standard output.
std::string Shell(const std::string &command);
std::string ReadFile(const std::string &path);
// Is flag one of the words of stty -a's list?
bool HasFlag(const std::string &settings, const std::string &flag);

class TmuxTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes script to <dir>/run.sh and runs it in a new pane of the size.
    void RunScript(const std::string &script, int columns, int rows);
    std::string Tmux(const std::string &args);
    std::string Screen();
    void Keys(const std::string &keys);
    // Wait up to 10 s for the screen to satisfy pred / show text.
    bool WaitUntil(const std::function<bool(const std::string &)> &pred);
    bool WaitFor(const std::string &text);
    // stty -a of the pane's terminal.
    std::string PaneSettings();
    // Waits until the program reads keys one by one (a key sent earlier
    // would be echoed by the terminal).
    bool WaitForKeyMode();
    // Contents of <dir>/name once it exists and is not empty (10 s), else
    // "(still running)".
    std::string WaitForFile(const std::string &name);

    std::string dir_;
    std::string socket_;
};
