// The transcript harness: runs TAVLO-Test on pipes and expands the mode marks.
#include "transcript.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

#ifndef TAVLO_TEST_PATH
#error "TAVLO_TEST_PATH must name the TAVLO-Test executable"
#endif

const char *ConsolePath() { return TAVLO_TEST_PATH; }

namespace {

// The child sees the test's environment minus anything that steers the
// adapter, plus what the run asks for.
std::vector<std::string> BuildEnvironment(const ConsoleRun &run) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KORVAN_", 7) == 0) continue;
        env.emplace_back(*e);
    }
    // Unset, the adapter would open the shared bus that other programs meet:
    // a run without a port of its own gets a fresh private bus.
    env.push_back("KORVAN_PORT=" + (run.port.empty() ? std::string("sim") : run.port));
    for (const auto &[name, value] : run.env) env.push_back(name + "=" + value);
    return env;
}

// TAVLO_TEST_WRAPPER names a command to run TAVLO-Test under, its words
// split at blanks (valgrind and its options); unset or empty: none.
std::vector<std::string> Wrapper() {
    std::vector<std::string> words;
    const char *text = std::getenv("TAVLO_TEST_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}
// A wrapped run is that much slower, and gets that much longer.
constexpr int kWrappedSlowdown = 20;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

bool MakePipe(Pipe &p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read_end = fds[0];
    p.write_end = fds[1];
    return true;
}

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Appends what fd has to text; closes fd at end of file.
void Drain(int &fd, std::string &text) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
        text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
    }
}

// A started TAVLO-Test and the test's ends of its three pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output (-1: none to read)
    int err = -1;  // its standard error
    int timeout_ms = 0;
};

// Starts the program with the run's arguments and environment; false (and
// a test failure) when it cannot be started.
bool Spawn(const ConsoleRun &run, Child &child) {
    Pipe in, out, err;
    if (!MakePipe(in) || !MakePipe(err) || (run.output_file.empty() && !MakePipe(out))) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    if (!run.output_file.empty()) {
        out.write_end = open(run.output_file.c_str(), O_WRONLY | O_CLOEXEC);
        if (out.write_end < 0) {
            ADD_FAILURE() << "open " << run.output_file << ": " << std::strerror(errno);
            return false;
        }
    }

    // Under a wrapper the wrapper starts the program; it cannot pass on an
    // argv[0] of the run's own, so such a run goes without it.
    std::vector<std::string> args = run.argv0.empty() ? Wrapper() : std::vector<std::string>{};
    const bool wrapped = !args.empty();
    args.push_back(run.argv0.empty() ? ConsolePath() : run.argv0);
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = BuildEnvironment(run);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
    // The test process ignores SIGPIPE (see below); the child must not
    // inherit that, nor any blocked signal.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Writing to a program that has already ended must fail with EPIPE
    // instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    const int rc = wrapped ? posix_spawnp(&child.pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data())
                           : posix_spawn(&child.pid, ConsolePath(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    CloseFd(in.read_end);
    CloseFd(out.write_end);
    CloseFd(err.write_end);
    child.in = in.write_end;
    child.out = out.read_end;
    child.err = err.read_end;
    if (run.close_output) CloseFd(child.out);
    child.timeout_ms = wrapped ? run.timeout_ms * kWrappedSlowdown : run.timeout_ms;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << ConsolePath() << ": " << std::strerror(rc);
        CloseFd(child.in);
        CloseFd(child.out);
        CloseFd(child.err);
        return false;
    }
    return true;
}

// Feeds the input and collects both outputs until the program has closed
// them or the time is up; closes the test's ends.
void Pump(const ConsoleRun &run, Child &child, ConsoleResult &result) {
    fcntl(child.in, F_SETFL, fcntl(child.in, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(child.timeout_ms);
    size_t written = 0;
    if (run.input.empty()) CloseFd(child.in);
    while (child.out >= 0 || child.err >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[3] = {{child.in, POLLOUT, 0}, {child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
        int n = poll(fds, 3, static_cast<int>(left));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[0].revents != 0) {
            ssize_t w = write(child.in, run.input.data() + written, run.input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) CloseFd(child.in);
        }
        if (fds[1].revents != 0) Drain(child.out, result.out);
        if (fds[2].revents != 0) Drain(child.err, result.err);
    }
    if (result.timed_out) kill(child.pid, SIGKILL);
    CloseFd(child.in);
    CloseFd(child.out);
    CloseFd(child.err);
}

// Waits for the program's end and records how it ended.
void Reap(const Child &child, ConsoleResult &result) {
    int wstatus = 0;
    while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (result.timed_out) {
        ADD_FAILURE() << "TAVLO-Test did not end within " << child.timeout_ms << " ms; output so far:\n" << result.out;
    } else if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
}

}  // namespace

ConsoleResult RunConsole(const ConsoleRun &run) {
    ConsoleResult result;
    Child child;
    if (!Spawn(run, child)) return result;
    Pump(run, child, result);
    Reap(child, result);
    return result;
}

// clang-format off
const std::string &HelpText() {
    static const std::string text =
    "Press (if not explicitly specified, the case doesn't matter):\n"
    "    'q' to scan SLX for the device,       'o/O' to get/set SLX slot number,\n"
    "    'r/R' to get/set the digital outputs,\n"
    "    'a/A' to get/set the analog output voltage,\n"
    "    'b/B, c/C' to get/set the minimum/maximum analog output voltage,\n"
    "    's/S' to get/set the state of the analog outputs,\n"
    "    'e/E' to get/set the power output voltages,\n"
    "    'f/F' to get/set the power output currents,\n"
    "    'g/G, h/H' to get/set the minimum/maximum power output voltages,\n"
    "    'i/I' to get/set the maximum power output currents,\n"
    "    't/T' to get/set the state of the power outputs,\n"
    "    'z' to get the hardware information,  'k' to get housekeeping data,\n"
    "    'd' to get firmware date,             'v' to get firmware version,\n"
    "    'p' to get product identification,    'n' to get product number,\n"
    "    'u' to get uptime,\n"
    "    'Esc' to stop,                        '?' for this help...\n"
    "Note:\n"
    "  If not explicitely specified, the case does not matter.\n"
    "  Integral values can be entered in decimal, hexadecimal, or binary formats.\n"
    "  The hexadecimal format can be specified by the postfix 'h', the binary format\n"
    "  by 'b'. Example: 123, 7Bh, and 1111011b specify the same number.\n";
    return text;
}

const std::string &NormalStart() {
    static const std::string text = "Communication port opened\nBuffers flushed\n" + HelpText();
    return text;
}

const std::string &DebugStart() {
    static const std::string text =
    "Checking KORVAN.dll Version...\n"
    "KORVAN.dll Version: 1.00\n"
    "Checking TAVLO.dll Version...\n"
    "TAVLO.dll Version: 1.00\n"
    "Opening the communication port...\n"
    "Communication port opened\n"
    "Flushing communication buffers of the KORVAN adapter...\n"
    "Communication buffers of the KORVAN adapter were flushed\n" + HelpText();
    return text;
}
// clang-format on

const char *ModeName(Mode mode) { return mode == Debug ? "Debug" : mode == Normal ? "Normal" : "Quiet"; }

std::vector<std::string> ModeArgs(Mode mode) {
    if (mode == Debug) return {"-d"};
    if (mode == Quiet) return {"-q"};
    return {};
}

std::string ExpandMarks(const std::string &text, Mode mode) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "{F}") == 0) {
            if (mode == Debug)
                out +=
                    "Flushing communication buffers of the KORVAN adapter...\n"
                    "Communication buffers of the KORVAN adapter were flushed\n";
            else if (mode == Normal)
                out += "Buffers flushed\n";
            i += 3;
        } else if (text.compare(i, 3, "{D:") == 0 || text.compare(i, 3, "{Q:") == 0) {
            const size_t end = text.find('}', i);
            const bool keep = text[i + 1] == 'D' ? mode == Debug : mode != Quiet;
            if (keep) out += text.substr(i + 3, end - i - 3);
            i = end + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string ModeStart(Mode mode) {
    if (mode == Quiet) return "";
    return mode == Normal ? NormalStart() : DebugStart();
}

std::string ModeEnd(Mode mode) { return mode == Quiet ? "" : "Program finished"; }
