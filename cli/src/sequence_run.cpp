// A sequence run by tavlo: the engine's run with a signal thread for triggers and aborts, a file that names the
// running process for `tavlo trigger` and `tavlo abort`, and the progress line.
#include "sequence_run.h"

#include "tavlo_common/error.h"
#include "tavlo_common/local_place.h"
#include "tavlo_common/sequence_file.h"
#include "tavlo_common/sequence_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavlo::cli {
namespace {

using common::Error;
using common::Fault;

// Where a run names itself: beside the owners' sockets, one file per bus.
std::string run_file(const std::optional<std::string> &port) {
    const char *text = port ? port->c_str() : std::getenv("KORVAN_PORT");
    std::optional<std::string> name = common::local::socket_name(text);
    if (!name)
        throw Error(Fault::Refused, "a run on a private simulated bus cannot be reached from another tavlo: use a "
                                    "shared bus (KORVAN_PORT=sim:shared=NAME) or a server");
    const char *dir = std::getenv(common::local::kFolderVariable);
    std::string folder = dir && *dir ? dir : common::local::user_folder();
    mkdir(folder.c_str(), 0700);  // exists already, or made for this user alone
    return folder + "/" + name->substr(0, name->rfind('.')) + ".run";
}

// The file names this process while the run lasts.
struct RunFile {
    explicit RunFile(std::string path) : path(std::move(path)) {
        std::ofstream f(this->path, std::ios::trunc);
        f << getpid() << "\n";
        if (!f) throw Error(Fault::Failed, "cannot write " + this->path);
    }
    ~RunFile() { std::remove(path.c_str()); }
    std::string path;
};

std::string duration_text(std::chrono::nanoseconds ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(ns).count());
    return buf;
}

}  // namespace

std::string read_text_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error(Fault::Syntax, "cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

common::Sequence read_sequence_file(const std::string &path) {
    std::string text = read_text_file(path);
    try {
        return common::parse_sequence_file(text);
    } catch (const Error &e) {
        throw Error(e.fault(), path + ": " + e.what());
    }
}

std::string run_sequence_file(const std::string &path, uint8_t slot, const std::optional<unsigned long> &count,
                              bool trigger_bus, const std::optional<std::string> &port) {
    common::Sequence seq = read_sequence_file(path);
    if (count) seq.count = *count;
    if (trigger_bus) seq.mode = common::StepMode::Trigger;

    // Signals go to one thread, which turns them into the control's events (a handler could not take its lock).
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::optional<RunFile> named;
    try {
        named.emplace(run_file(port));
    } catch (const Error &) {
        // Without a place to name it only this terminal reaches the run (Ctrl-C): that is enough to run it.
        if (trigger_bus) throw;
    }
    common::SequenceControl control;
    std::atomic<bool> done{false};
    std::thread signals([&] {
        timespec tick{0, 50'000'000};
        while (!done) {
            int s = sigtimedwait(&set, nullptr, &tick);
            if (s == SIGUSR1)
                control.trigger();
            else if (s > 0)
                control.abort();
        }
    });
    struct Join {
        std::atomic<bool> &done;
        std::thread &t;
        ~Join() {
            done = true;
            t.join();
        }
    } join{done, signals};

    bool terminal = isatty(STDERR_FILENO);
    auto progress = [&](const common::SequenceProgress &p) {
        if (!terminal) return;
        std::string of = p.total ? " of " + std::to_string(*p.total) : "";
        std::string tail = p.waiting_trigger ? ", waiting for `tavlo trigger`"
                           : p.left         ? ", " + duration_text(*p.left) + " left"
                                            : "";
        std::fprintf(stderr, "\r\033[Kstep %llu%s%s", (unsigned long long)p.step_number, of.c_str(), tail.c_str());
    };
    common::SequenceOutcome out = common::run_sequence(slot, seq, control, progress);
    if (terminal) std::fprintf(stderr, "\r\033[K");
    std::string end = out.end == common::SequenceEnd::Last ? "the last step held" : "the settings restored";
    return (out.aborted ? "aborted after " : "ran ") + std::to_string(out.steps_run) + " steps, " + end + "\n";
}

std::string signal_run(bool abort, const std::optional<std::string> &port) {
    std::string path = run_file(port);
    std::ifstream f(path);
    long pid = 0;
    if (!(f >> pid) || pid <= 0) throw Error(Fault::Refused, "no sequence is running on this bus (tavlo run)");
    if (kill(pid_t(pid), abort ? SIGTERM : SIGUSR1) != 0)
        throw Error(Fault::Refused, "no sequence is running on this bus (tavlo run): " + std::string(std::strerror(errno)));
    return abort ? "abort sent\n" : "trigger sent\n";
}

}  // namespace tavlo::cli
