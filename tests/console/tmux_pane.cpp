// A real terminal for the tests: a private tmux server with one pane.
#include "tmux_pane.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

// Returns an empty string when popen fails; the command's exit status is not reported.
std::string Shell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A file that cannot be opened yields an empty string, which WaitForFile treats as not written
// yet.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Compares whole blank-separated words, so "icanon" does not match the word "-icanon".
bool HasFlag(const std::string &settings, const std::string &flag) {
    std::istringstream words(settings);
    for (std::string w; words >> w;)
        if (w == flag) return true;
    return false;
}

void TmuxTest::SetUp() {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    char pattern[] = "/tmp/tavlo-tmux-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // mkdtemp fills in the six X's, so the pid plus those characters gives each fixture its own
    // tmux server, e.g. "tavlo-test-1234-" followed by the six characters.
    socket_ = "tavlo-test-" + std::to_string(getpid()) + "-" + dir_.substr(dir_.size() - 6);
}

void TmuxTest::TearDown() {
    // Empty when SetUp skipped or stopped before naming the socket: no server or folder exists.
    if (socket_.empty()) return;
    Tmux("kill-server");
    Shell("rm -rf '" + dir_ + "'");
}

void TmuxTest::RunScript(const std::string &script, int columns, int rows) {
    std::ofstream(dir_ + "/run.sh") << script;
    // Detached (-d), the pane gets exactly the given size and runs the script under sh.
    Tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " 'sh " + dir_ + "/run.sh'");
}

std::string TmuxTest::Tmux(const std::string &args) {
    // Unsetting TMUX lets this work from inside a tmux session; -f /dev/null keeps user
    // configuration out; errors land in the returned text.
    return Shell("env -u TMUX tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
}

std::string TmuxTest::Screen() { return Tmux("capture-pane -p -t 0"); }

void TmuxTest::Keys(const std::string &keys) { Tmux("send-keys -t 0 " + keys); }

bool TmuxTest::WaitUntil(const std::function<bool(const std::string &)> &pred) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (pred(Screen())) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

bool TmuxTest::WaitFor(const std::string &text) {
    return WaitUntil([&](const std::string &s) { return s.find(text) != std::string::npos; });
}

std::string TmuxTest::PaneSettings() {
    std::string tty = Tmux("display-message -p -t 0 '#{pane_tty}'");
    while (!tty.empty() && (tty.back() == '\n' || tty.back() == ' ')) tty.pop_back();
    if (tty.empty()) return "";
    // stty reports the terminal on its standard input, here the pane's.
    return Shell("stty -a < " + tty);
}

bool TmuxTest::WaitForKeyMode() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (HasFlag(PaneSettings(), "-icanon")) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::string TmuxTest::WaitForFile(const std::string &name) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        const std::string text = ReadFile(dir_ + "/" + name);
        if (!text.empty()) return text;
        std::this_thread::sleep_for(20ms);
    }
    // Shown in a failed comparison so the cause is visible.
    return "(still running)";
}
