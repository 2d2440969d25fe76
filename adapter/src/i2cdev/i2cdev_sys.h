// The system calls of the i2c-dev port, behind a record of function
// pointers so that tests can put a fake bus in place of the kernel. Each
// call behaves like its system call: -1 with errno set on failure.
#pragma once

struct flock;

namespace korvan::i2cdev {

struct SysCalls {
    int (*open)(const char *path, int flags);
    // The kernel takes every ioctl argument as an unsigned long: a pointer
    // for I2C_FUNCS and I2C_RDWR, the address itself for I2C_SLAVE.
    int (*ioctl)(int fd, unsigned long request, unsigned long arg);
    int (*close)(int fd);
    // flock(2): the advisory lock that programs of this adapter take on a bus
    // device around a slot byte sent apart from its transfer.
    int (*flock)(int fd, int operation);
    // fcntl(2) with a struct flock: the record locks of a bus's claim (claim.h).
    int (*lock)(int fd, int command, struct flock *lock);
};

// open(2), ioctl(2), close(2), flock(2) and fcntl(2).
const SysCalls &real_sys_calls();

// The calls the next port opened will use (the real ones unless a test put
// a fake here). A port keeps the record it was built with, so it closes
// its descriptors through the same calls that opened them.
SysCalls &sys_calls();

}  // namespace korvan::i2cdev
