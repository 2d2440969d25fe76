/*
 * Binds the port's system-call record to the real open, ioctl, close, flock and fcntl. sys_calls
 * hands out one mutable, function-local copy that starts as kReal, so its pointers can be
 * overwritten while real_sys_calls still returns the untouched originals.
 */
#include "i2cdev/i2cdev_sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvan::i2cdev {
namespace {

int real_open(const char *path, int flags) { return ::open(path, flags); }
int real_ioctl(int fd, unsigned long request, unsigned long arg) { return ::ioctl(fd, request, arg); }
int real_close(int fd) { return ::close(fd); }
int real_flock(int fd, int operation) { return ::flock(fd, operation); }
int real_lock(int fd, int command, struct flock *lock) { return ::fcntl(fd, command, lock); }

constexpr SysCalls kReal{real_open, real_ioctl, real_close, real_flock, real_lock};

}  // namespace

const SysCalls &real_sys_calls() { return kReal; }

SysCalls &sys_calls() {
    static SysCalls current = kReal;
    return current;
}

}  // namespace korvan::i2cdev
