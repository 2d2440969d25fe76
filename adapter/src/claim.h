// A bus held by one process for its life (a server that owns the board), and
// who holds it, as any other open of the bus learns it.
//
// The claim is a pair of open-file-description (OFD) record locks on the
// bus's own file (the shared simulated bus's segment, the i2c-dev device):
// the kernel drops them when the holder's last descriptor of that open goes,
// so the claim ends with the process, SIGKILL included. OFD locks, unlike
// classic record locks, survive the holder closing another descriptor of the
// same file (a reopen of the port); but their F_OFD_GETLK does not tell the
// holder's pid, so the holder marks it as the offset of a second lock. Only
// those who may open the bus can look, and only those who may write it can
// claim it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "port.h"

namespace korvan::claim {

// fcntl(2) with a struct flock: the real call, or a test's fake of the kernel.
using LockCall = int (*)(int fd, int command, struct flock *lock);
int real_lock_call(int fd, int command, struct flock *lock);

struct Holder {
    pid_t pid = 0;        // 0: nobody; -1: a holder that has not marked its pid yet
    std::string program;  // its /proc/PID/comm; empty when unknown

    bool held() const { return pid != 0; }
    // "tavlo-scpid (pid 1234)", "pid 1234", "another process"
    std::string text() const;
};

// Who holds the claim of the bus open at fd. This process's own claim counts
// as nobody's. Returns 0 or an errno.
int holder(int fd, LockCall call, Holder &h);

// Takes the claim with fd, marked with pid (getpid() but in tests); fd must
// stay open for as long as the claim is to hold. Returns 0, EBUSY with h
// naming the holder, or an errno.
int take(int fd, LockCall call, pid_t pid, Holder &h);

// The ports' side. bus names the bus for the texts ("shared simulated bus
// 'default'", "/dev/i2c-1"), file the file that carries the locks.

// KORVAN_E_BUSY naming the holder when another process claims the bus open
// at fd. A file that takes no locks cannot be claimed: ok.
Outcome check(int fd, LockCall call, const std::string &bus, const std::string &file);

// Takes the claim with fd, a fresh open of the bus's file: kept open for the
// rest of the process's life when the claim is taken, else closed with
// close_fd. KORVAN_E_BUSY naming the holder when another process has it.
Outcome keep(int fd, LockCall call, int (*close_fd)(int), const std::string &bus, const std::string &file);

}  // namespace korvan::claim
