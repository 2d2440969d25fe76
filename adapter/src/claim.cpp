// The claim's two locks and the texts that name its holder.
#include "claim.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "korvan.h"

namespace korvan::claim {
namespace {

// Far above any data a program might lock in a device or segment file. The
// claim is one byte; the pid mark one byte at kMarks + pid.
constexpr off_t kClaimAt = off_t(1) << 40;
constexpr off_t kMarks = kClaimAt + 1;
constexpr off_t kMarkSpan = off_t(1) << 32;

// A holder marks its pid right after taking the claim: a look in between
// finds the claim unmarked, so the look waits that long at most.
constexpr int kMarkWaitMs = 100;

struct flock range(short type, off_t start, off_t len) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    return l;  // l_pid stays 0, as the OFD calls require
}

std::string program_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The start of a lock that another open of the file holds within
// [start, start + len), or -1 when there is none; err gets the errno of a
// look that failed.
off_t conflict(int fd, LockCall call, off_t start, off_t len, int &err) {
    struct flock l = range(F_WRLCK, start, len);
    if (call(fd, F_OFD_GETLK, &l) != 0) {
        err = errno;
        return -1;
    }
    return l.l_type == F_UNLCK ? -1 : l.l_start;
}

}  // namespace

int real_lock_call(int fd, int command, struct flock *lock) { return ::fcntl(fd, command, lock); }

std::string Holder::text() const {
    if (pid < 0) return "another process";
    std::string p = "pid " + std::to_string(pid);
    return program.empty() ? p : program + " (" + p + ")";
}

int holder(int fd, LockCall call, Holder &h) {
    h = {};
    for (int waited = 0;; ++waited) {
        int err = 0;
        if (conflict(fd, call, kClaimAt, 1, err) < 0) return err;
        off_t mark = conflict(fd, call, kMarks, kMarkSpan, err);
        if (err) return err;
        if (mark >= 0) {
            pid_t pid = pid_t(mark - kMarks);
            if (pid != getpid()) h = {pid, program_of(pid)};
            return 0;
        }
        if (waited == kMarkWaitMs) {
            h.pid = -1;
            return 0;
        }
        usleep(1000);
    }
}

int take(int fd, LockCall call, pid_t pid, Holder &h) {
    h = {};
    struct flock claim = range(F_WRLCK, kClaimAt, 1);
    // Two rounds: a holder that ends between our try and our look leaves it free.
    for (int round = 0;; ++round) {
        if (call(fd, F_OFD_SETLK, &claim) == 0) break;
        int err = errno;
        if (err != EAGAIN && err != EACCES) return err;
        if (int e = holder(fd, call, h)) return e;
        if (h.held()) return EBUSY;
        // Held, but by nobody else: this process claimed it through another open.
        if (round == 1) return 0;
    }
    struct flock mark = range(F_WRLCK, kMarks + pid, 1);
    if (call(fd, F_OFD_SETLK, &mark) != 0) {
        int err = errno;
        claim.l_type = F_UNLCK;
        call(fd, F_OFD_SETLK, &claim);
        return err;
    }
    return 0;
}

namespace {

Outcome owned(const std::string &bus, const std::string &file, const Holder &h) {
    return fail(KORVAN_E_BUSY, bus + " is owned by " + h.text(),
                file + ": claimed by " + h.text() +
                    " for as long as it runs: reach the board through it (tavlo-scpid serves it over SCPI and "
                    "VXI-11, e.g. to pyvisa or lxi scpi), or end it and open again");
}

}  // namespace

Outcome check(int fd, LockCall call, const std::string &bus, const std::string &file) {
    Holder h;
    if (holder(fd, call, h) != 0 || !h.held()) return ok();
    return owned(bus, file, h);
}

Outcome keep(int fd, LockCall call, int (*close_fd)(int), const std::string &bus, const std::string &file) {
    Holder h;
    int err = take(fd, call, getpid(), h);
    // Taken: the descriptor stays open (and unused) until the process ends.
    if (err == 0) return ok();
    close_fd(fd);
    if (err == EBUSY) return owned(bus, file, h);
    return fail(KORVAN_E_IO, "cannot claim " + bus,
                file + ": fcntl F_OFD_SETLK: " + std::strerror(err) + " (errno " + std::to_string(err) + ")");
}

}  // namespace korvan::claim
