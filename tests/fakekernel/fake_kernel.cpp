// A fake kernel for whole programs, preloaded in front of libc
// (LD_PRELOAD): open, ioctl, close and flock of /dev/i2c-* go to the fake
// i2c-dev buses of tests/i2cdev (the card model behind real message lists);
// every other path and descriptor goes on to libc. The shipped programs run
// on it unchanged.
//
// TAVLO_FAKE_I2C describes the buses, separated by ';', each a device path
// and its devices after a colon, separated by ',':
//   card@0x40     a TAVLO card at address 0x40
//   card@0x40/3   a card behind the bus's slot switch, answering in slot 3
//   switch@0x70   the slot-switch register
// e.g. "/dev/i2c-0:card@0x40;/dev/i2c-1:" (a bus with a card, an empty one).
// Any other /dev/i2c path does not exist (ENOENT).
//
// TAVLO_FAKE_I2C_STATE names a file that keeps the cards' state and the
// slot switches between exchanges and programs, as a powered board keeps
// its outputs: every I2C_RDWR loads it, runs, and stores it under an
// exclusive lock of the file. Unset: each process has fresh cards.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_bus.h"

namespace {

template <class F> F *next(const char *name) {
    // NOLINTNEXTLINE: dlsym returns the next definition as a data pointer.
    return reinterpret_cast<F *>(dlsym(RTLD_NEXT, name));
}

int real_open(const char *path, int flags, mode_t mode) {
    static auto *f = next<int(const char *, int, ...)>("open");
    return f(path, flags, mode);
}
int real_close(int fd) {
    static auto *f = next<int(int)>("close");
    return f(fd);
}
int real_ioctl(int fd, unsigned long request, void *arg) {
    static auto *f = next<int(int, unsigned long, ...)>("ioctl");
    return f(fd, request, arg);
}
int real_flock(int fd, int operation) {
    static auto *f = next<int(int, int)>("flock");
    return f(fd, operation);
}

bool is_i2c_path(const char *path) { return path && std::strncmp(path, "/dev/i2c", 8) == 0; }

// The fake's descriptor behind each real one this library opened (0: not
// ours). Constant-initialized, so close() of any descriptor may ask it at
// any time, even while the program starts.
constexpr int kMaxFd = 4096;
std::atomic<int> fake_fd_of[kMaxFd];

int fake_fd(int fd) { return fd >= 0 && fd < kMaxFd ? fake_fd_of[fd].load() : 0; }

[[noreturn]] void bad_config(const std::string &why) {
    std::fprintf(stderr, "fake i2c kernel: TAVLO_FAKE_I2C: %s\n", why.c_str());
    std::abort();
}

struct Kernel {
    std::mutex lock;  // the fake's state is one per process
    std::vector<std::shared_ptr<korvan::sim::Card>> cards;
    std::string config;  // TAVLO_FAKE_I2C as last read
    std::string state_path;
    int state_fd = -1;
    uint64_t tag = 0;  // the configuration's, so a file of another one is not loaded
    int open_buses = 0;

    // Reads the two variables again when no bus is open, so that one process
    // (a test suite with the library preloaded) can go from board to board.
    void configure() {
        const char *c = std::getenv("TAVLO_FAKE_I2C");
        const char *p = std::getenv("TAVLO_FAKE_I2C_STATE");
        std::string text = c ? c : "", path = p ? p : "";
        if (tag && (open_buses || (text == config && path == state_path))) return;
        fake::state() = fake::State{};
        fake::state().log_calls = false;  // a long-running server would collect them without end
        cards.clear();
        config = text;
        tag = std::hash<std::string>{}(text) | 1;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(';', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) add_bus(text.substr(start, end - start));
            start = end + 1;
        }
        if (state_fd >= 0) real_close(state_fd);
        state_fd = -1;
        state_path = path;
        if (!path.empty()) {
            state_fd = real_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (state_fd < 0) bad_config("cannot open the state file " + path + ": " + std::strerror(errno));
        }
    }

    void add_bus(const std::string &entry) {
        size_t colon = entry.find(':');
        fake::Bus &bus = fake::add_bus(entry.substr(0, colon));
        if (bus.path.rfind("/dev/i2c", 0) != 0) bad_config("'" + bus.path + "' is not a /dev/i2c path");
        if (colon == std::string::npos) return;
        std::string devices = entry.substr(colon + 1);
        size_t start = 0;
        while (start < devices.size()) {
            size_t end = devices.find(',', start);
            if (end == std::string::npos) end = devices.size();
            add_device(bus, devices.substr(start, end - start));
            start = end + 1;
        }
    }

    void add_device(fake::Bus &bus, const std::string &device) {
        size_t at = device.find('@');
        if (at == std::string::npos) bad_config("'" + device + "': expected card@ADDRESS or switch@ADDRESS");
        std::string kind = device.substr(0, at);
        char *end = nullptr;
        unsigned long address = std::strtoul(device.c_str() + at + 1, &end, 0);
        if (end == device.c_str() + at + 1 || address < 0x03 || address > 0x77) bad_config("bad address in " + device);
        long slot = -1;
        if (*end == '/') {
            const char *s = end + 1;
            slot = std::strtol(s, &end, 0);
            if (end == s || slot < 0 || slot > 255) bad_config("bad slot in " + device);
        }
        if (*end) bad_config("'" + device + "' is not understood");
        if (kind == "switch" && slot < 0)
            bus.switch_address = int(address);
        else if (kind == "card")
            cards.push_back(fake::add_card(bus, uint8_t(address), int(slot)));
        else
            bad_config("'" + device + "' is not understood");
    }

    // The state file: tag, then the slot switch of each bus, then each card.
    size_t file_size() const {
        return sizeof tag + fake::state().buses.size() + cards.size() * sizeof(korvan::sim::CardState);
    }

    void load() {
        std::vector<unsigned char> data(file_size());
        uint64_t file_tag = 0;
        if (pread(state_fd, data.data(), data.size(), 0) == ssize_t(data.size()))
            std::memcpy(&file_tag, data.data(), sizeof file_tag);
        if (file_tag != tag) {  // a new (or emptied) file: the board as powered up
            for (fake::Bus &b : fake::state().buses) b.switch_value = 0;
            for (auto &card : cards) card->restart();
            return;
        }
        const unsigned char *p = data.data() + sizeof tag;
        for (fake::Bus &b : fake::state().buses) b.switch_value = *p++;
        static_assert(std::is_trivially_copyable_v<korvan::sim::CardState>);
        for (auto &card : cards) {
            korvan::sim::CardState s;
            std::memcpy(&s, p, sizeof s);
            card->load(s);
            p += sizeof s;
        }
    }

    void store() {
        std::vector<unsigned char> data(file_size());
        std::memcpy(data.data(), &tag, sizeof tag);
        unsigned char *p = data.data() + sizeof tag;
        for (const fake::Bus &b : fake::state().buses) *p++ = b.switch_value;
        for (const auto &card : cards) {
            std::memcpy(p, &card->state(), sizeof(korvan::sim::CardState));
            p += sizeof(korvan::sim::CardState);
        }
        if (pwrite(state_fd, data.data(), data.size(), 0) != ssize_t(data.size()))
            std::fprintf(stderr, "fake i2c kernel: cannot write %s: %s\n", state_path.c_str(), std::strerror(errno));
    }

    // A descriptor for the bus device: a real one, so that no other open
    // gets its number and flock and record locks work across processes (on
    // a lock file of the bus next to the state file).
    int open_bus(const char *path) {
        std::lock_guard guard(lock);
        configure();
        int fake = fake::calls().open(path, O_RDWR | O_CLOEXEC);
        if (fake < 0) return -1;
        // Without a state file every open is a board of its own: a file of its
        // own too, so that no lock (a flock, a bus's claim) reaches another.
        int fd = state_path.empty()
                     ? memfd_create("fake-i2c-bus", MFD_CLOEXEC)
                     : real_open((state_path + ".lock" + path_tail(path)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || fd >= kMaxFd) {
            int err = fd < 0 ? errno : EMFILE;
            if (fd >= 0) real_close(fd);
            fake::calls().close(fake);
            errno = err;
            return -1;
        }
        fake_fd_of[fd] = fake;
        ++open_buses;
        return fd;
    }

    static std::string path_tail(const char *path) {
        std::string t = path + 8;  // after /dev/i2c
        for (char &c : t)
            if (c == '/') c = '_';
        return t;
    }

    int ioctl(int fake, unsigned long request, void *arg) {
        std::lock_guard guard(lock);
        bool exchange = request == I2C_RDWR && state_fd >= 0;
        if (exchange) {
            while (real_flock(state_fd, LOCK_EX) != 0)
                if (errno != EINTR) return -1;
            load();
        }
        int r = fake::calls().ioctl(fake, request, reinterpret_cast<unsigned long>(arg));
        int err = errno;
        if (exchange) {
            store();
            real_flock(state_fd, LOCK_UN);
        }
        errno = err;
        return r;
    }

    int close(int fd) {
        std::lock_guard guard(lock);
        if (fake::calls().close(fake_fd_of[fd].exchange(0)) == 0) --open_buses;
        return real_close(fd);
    }
};

Kernel &kernel() {
    // Never destroyed, like the fake's state: the adapter closes its buses
    // from its own static destructor, after this library's have run.
    static Kernel &k = *new Kernel;
    return k;
}

int open_any(const char *path, int flags, va_list ap) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = mode_t(va_arg(ap, int));
    if (is_i2c_path(path)) return kernel().open_bus(path);
    return real_open(path, flags, mode);
}

int openat_any(int dirfd, const char *path, int flags, va_list ap) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = mode_t(va_arg(ap, int));
    if (is_i2c_path(path)) return kernel().open_bus(path);
    static auto *f = next<int(int, const char *, int, ...)>("openat");
    return f(dirfd, path, flags, mode);
}

}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int r = open_any(path, flags, ap);
    va_end(ap);
    return r;
}

FAKE_EXPORT int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int r = open_any(path, flags, ap);
    va_end(ap);
    return r;
}

FAKE_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int r = openat_any(dirfd, path, flags, ap);
    va_end(ap);
    return r;
}

FAKE_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int r = openat_any(dirfd, path, flags, ap);
    va_end(ap);
    return r;
}

// The entry points of open() in programs built with _FORTIFY_SOURCE.
FAKE_EXPORT int __open_2(const char *path, int flags) { return open(path, flags); }
FAKE_EXPORT int __open64_2(const char *path, int flags) { return open(path, flags); }

FAKE_EXPORT int close(int fd) {
    if (!fake_fd(fd)) return real_close(fd);
    return kernel().close(fd);
}

FAKE_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int fake = fake_fd(fd);
    if (!fake) return real_ioctl(fd, request, arg);
    return kernel().ioctl(fake, request, arg);
}

FAKE_EXPORT int flock(int fd, int operation) noexcept {
    int fake = fake_fd(fd);
    if (!fake) return real_flock(fd, operation);
    // The fake bus refuses what the kernel would; the lock itself is the
    // real one on the bus's lock file, so programs exclude each other.
    {
        std::lock_guard guard(kernel().lock);
        if (fake::calls().flock(fake, operation) != 0) return -1;
    }
    return real_flock(fd, operation);
}
