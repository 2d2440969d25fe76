// tavlo supervise: runs a command and puts the board in the safe state when it ends, however it ends.
#include "supervise.h"

#include "tavlo_common/board.h"
#include "tavlo_common/json.h"
#include "tavlo_common/text.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace tavlo::cli {
namespace {

namespace tc = tavlo::common;

// The signals passed on to the command; SIGCHLD says it ended.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};

void say(const std::string &text) { std::fprintf(stderr, "tavlo: %s\n", text.c_str()); }

struct Ending {
    bool started = false;
    int status = 127;  // the command's exit status, 128 + signal when one killed it
    int signal = 0;
    std::string start_error;
    unsigned left_running = 0;  // processes the command started that outlived it, waited for
};

// This process's children now: the command, or once it has ended, what it left running (handed to this
// process, the subreaper, when their own parents ended).
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid = 0; list >> pid;) out.push_back(pid);
    return out;
}

Ending run_command(const std::vector<std::string> &command) {
    sigset_t watched, before;
    sigemptyset(&watched);
    for (int s : kPassedOn) sigaddset(&watched, s);
    sigaddset(&watched, SIGCHLD);
    // Blocked before the command starts, so none is lost; the command gets the mask and dispositions tavlo
    // was started with (SIGPIPE too, which tavlo itself ignores).
    sigprocmask(SIG_BLOCK, &watched, &before);
    // Whatever the command starts and leaves behind (a background job, a double fork) becomes this process's
    // child when its parent ends, instead of init's: the safe state waits for it too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : kPassedOn) sigaddset(&defaults, s);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &before);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> argv;
    for (const std::string &word : command) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);

    Ending end;
    if (err != 0) {
        end.start_error = "cannot start " + command[0] + ": " + std::strerror(err);
    } else {
        end.started = true;
        bool command_ended = false;
        for (;;) {
            siginfo_t info{};
            int sig = sigwaitinfo(&watched, &info);
            if (sig < 0) continue;  // EINTR
            if (sig != SIGCHLD) {
                // A terminal's signal reached the whole process group, the command too: it is not sent twice.
                if (info.si_code != SI_KERNEL) {
                    if (!command_ended)
                        kill(pid, sig);
                    else
                        for (pid_t child : children()) kill(child, sig);
                }
                continue;
            }
            // Every process of the tree that ended; the command's status is the one reported.
            int wstatus = 0;
            pid_t done = 0;
            while ((done = waitpid(-1, &wstatus, WNOHANG)) > 0) {
                if (done != pid) {
                    ++end.left_running;
                    continue;
                }
                command_ended = true;
                if (WIFEXITED(wstatus)) {
                    end.status = WEXITSTATUS(wstatus);
                } else if (WIFSIGNALED(wstatus)) {
                    end.signal = WTERMSIG(wstatus);
                    end.status = 128 + end.signal;
                }
            }
            if (command_ended && done < 0 && errno == ECHILD) break;  // nothing of the tree left
        }
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return end;
}

std::string how_it_ended(const std::string &name, const Ending &end) {
    if (!end.started) return end.start_error;
    std::string text = end.signal ? name + " killed by signal " + std::to_string(end.signal) + " (" +
                                        strsignal(end.signal) + ")"
                                  : name + " exited with status " + std::to_string(end.status);
    if (end.left_running)
        text += " (then " + std::to_string(end.left_running) +
                (end.left_running == 1 ? " process it left running" : " processes it left running") + " ended)";
    return text;
}

nlohmann::ordered_json document(const std::vector<std::string> &command, uint8_t slot, const Ending &end,
                                const tc::OffReport &report, int status) {
    nlohmann::ordered_json failures = nlohmann::ordered_json::array();
    for (size_t i = 0; i < report.failures.size(); ++i) {
        const tc::CallError &f = report.failures[i];
        failures.push_back({{"output", i < report.failed_what.size() ? report.failed_what[i] : ""},
                            {"function", f.function},
                            {"status", f.status},
                            {"message", f.message},
                            {"io_message", f.io_message}});
    }
    return {{"command", command},
            {"slot", slot},
            {"started", end.started},
            {"error", end.started ? nullptr : nlohmann::ordered_json(end.start_error)},
            {"exit_status", end.started && !end.signal ? nlohmann::ordered_json(end.status) : nullptr},
            {"signal", end.signal ? nlohmann::ordered_json(end.signal) : nullptr},
            {"safe_state", {{"ok", report.ok()}, {"switched_off", report.switched_off}, {"failures", failures}}},
            {"status", status}};
}

}  // namespace

int supervise(const std::vector<std::string> &command, const std::optional<std::string> &port, uint8_t slot,
              bool json) {
    // The command talks to the same board: the same port and slot.
    if (port) setenv("KORVAN_PORT", port->c_str(), 1);
    setenv("TAVLO_SLOT", std::to_string(slot).c_str(), 1);
    std::fflush(stdout);
    Ending end = run_command(command);
    tc::OffReport report = tc::safe_state(slot);
    // A safe state that failed fails a run that had not failed already.
    int status = report.ok() || end.status != 0 ? end.status : 1;
    if (json) {
        std::string text = tc::json_text(document(command, slot, end, report, status)) + "\n";
        std::fputs(text.c_str(), stderr);
    } else {
        std::string off = std::to_string(report.switched_off.size()) + " outputs off in slot " + std::to_string(slot);
        say(how_it_ended(command[0], end) + "; safe state: " + off +
            (report.ok() ? "" : ", " + std::to_string(report.failures.size()) + " failed"));
        for (size_t i = 0; i < report.failures.size(); ++i)
            say("safe state: " + (i < report.failed_what.size() ? report.failed_what[i] + ": " : std::string()) +
                report.failures[i].text());
    }
    return status;
}

}  // namespace tavlo::cli
