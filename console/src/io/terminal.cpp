// Terminal modes and their restoration on every way out, the clock and the
// pause.
#include "io/console_io.h"
#include "io/internal.h"

#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace con {
namespace {

const auto g_start = std::chrono::steady_clock::now();

// Written before any handler is installed and only read afterwards.
termios g_original{};
bool g_have_terminal = false;

// The mode the program wants and the mode the terminal has; signal handlers
// read and change them.
volatile sig_atomic_t g_wanted = static_cast<int>(Mode::Original);
volatile sig_atomic_t g_applied = static_cast<int>(Mode::Original);

// Signals that end the program by default: the terminal is restored, then
// the signal ends it as it would have. (SIGPIPE is ignored instead: a closed
// pipe is a failed write, reported as such.)
constexpr int kFatalSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM, SIGUSR1,
                                 SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
// A crash too; but a handler already there (a sanitizer's) is kept.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

termios Settings(Mode mode) {
    termios t = g_original;
    if (mode == Mode::Keys) {
        // ISIG stays, so Ctrl-C, Ctrl-\ and Ctrl-Z still signal; OPOST stays,
        // so line ends are still output as the terminal expects.
        t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else if (mode == Mode::Line) {
        t.c_lflag |= ICANON | ECHO;
    }
    return t;
}

// Async-signal-safe. TCSANOW keeps what was typed ahead. Restoring the
// original settings must also work from the background, where the terminal
// would stop the process with SIGTTOU.
void Apply(Mode mode) {
    const termios t = Settings(mode);
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    const bool shield = mode == Mode::Original;
    if (shield) sigprocmask(SIG_BLOCK, &ttou, &old);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) g_applied = static_cast<int>(mode);
    if (shield) sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Async-signal-safe.
void RestoreNow() {
    if (g_have_terminal && g_applied != static_cast<int>(Mode::Original)) Apply(Mode::Original);
}

bool InForeground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

void OnFatal(int sig) {
    RestoreNow();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered when the handler returns: the process ends by it
}

void InstallStop();

void OnStop(int) {
    const int saved = errno;
    RestoreNow();
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);  // stops here; SIGCONT resumes the program below
    InstallStop();
    errno = saved;
}

void OnContinue(int) {
    const int saved = errno;
    const Mode wanted = static_cast<Mode>(static_cast<int>(g_wanted));
    // In the background the terminal belongs to the shell; `fg` sends
    // SIGCONT again.
    if (g_have_terminal && wanted != Mode::Original && g_applied != g_wanted && InForeground()) Apply(wanted);
    errno = saved;
}

void Install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);  // one handler at a time
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void InstallStop() {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
}

// A signal that the starting process ignores (a job started in the
// background by a shell without job control) stays ignored.
bool Ignored(int sig) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

bool Default(int sig) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// The signals whose handlers change the terminal, blocked while the program
// itself does.
sigset_t HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kFatalSignals) sigaddset(&set, sig);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}

void RestoreAtExit() { Restore(); }

}  // namespace

void Init() {
    static bool done = false;
    if (done) return;
    done = true;
    // A 1 ms pause must not overshoot by the default 50 us timer slack or more.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    signal(SIGPIPE, SIG_IGN);
    g_have_terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &g_original) == 0;
    if (!g_have_terminal) return;
    for (int sig : kFatalSignals)
        if (!Ignored(sig)) Install(sig, OnFatal);
    for (int sig : kCrashSignals)
        if (Default(sig)) Install(sig, OnFatal);
    if (!Ignored(SIGTSTP)) InstallStop();
    Install(SIGCONT, OnContinue);
    std::atexit(RestoreAtExit);
    // Keys typed while the program starts up are neither echoed nor held
    // back until Enter.
    SetMode(Mode::Keys);
}

void SetMode(Mode mode) {
    if (!g_have_terminal) return;
    if (g_wanted == static_cast<int>(mode) && g_applied == static_cast<int>(mode)) return;
    const sigset_t handled = HandledSignals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &handled, &old);
    g_wanted = static_cast<int>(mode);
    Apply(mode);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

Mode CurrentMode() { return static_cast<Mode>(static_cast<int>(g_applied)); }

void Restore() {
    FlushOutput();
    SetMode(Mode::Original);
}

bool InputIsTerminal() {
    static const bool terminal = isatty(STDIN_FILENO) == 1;
    return terminal;
}

uint32_t ClockMs() {
    const auto elapsed = std::chrono::steady_clock::now() - g_start;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

namespace {

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void SleepUntilNs(int64_t deadline) {
    const timespec until{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

void SleepMs(int ms) {
    FlushOutput();
    if (ms <= 0) return;
    SleepUntilNs(MonotonicNs() + int64_t{ms} * 1000000);
}

void PaceMs(int ms) {
    static int64_t last_deadline = 0;
    FlushOutput();
    if (ms <= 0) return;
    const int64_t period = int64_t{ms} * 1000000;
    const int64_t now = MonotonicNs();
    int64_t deadline = last_deadline + period;
    if (deadline <= now || deadline > now + period) deadline = now + period;
    SleepUntilNs(deadline);
    last_deadline = deadline;
}

}  // namespace con
