/*
 * Emulates the kernel side of i2c-dev for the tests. install() resets the one shared State and
 * points the port's system-call table at the fake_* functions, so opens, ioctls, closes and locks
 * reach buses made by add_bus and cards made by add_card. A descriptor finds its bus by path
 * through open_fds. An I2C_RDWR transfer is checked, matched against the fault list, then carried
 * out message by message on the device answering at each address, with a bus's switch register
 * choosing which slotted devices answer. While log_calls is set, each call is recorded as text and
 * messages.
 */
#include "fake_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "i2cdev/i2cdev_sys.h"

namespace fake {
namespace {

using korvan::sim::Card;

// At least two hex digits: 5 gives "0x05". The 8-byte buffer holds "0x" and five digits, and wider
// values are cut.
std::string hex(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

// The first bus with the path wins if a path was added twice.
Bus *bus_of_path(const std::string &path) {
    for (Bus &b : state().buses)
        if (b.path == path) return &b;
    return nullptr;
}

// A descriptor that was closed or never opened gives null.
Bus *bus_of_fd(int fd) {
    for (auto &[f, path] : state().open_fds)
        if (f == fd) return bus_of_path(path);
    return nullptr;
}

void record(std::string text, std::vector<Msg> msgs = {}) {
    if (state().log_calls) state().calls.push_back({std::move(text), std::move(msgs)});
}

int fail_with(int err) {
    errno = err;
    return -1;
}

// The open is recorded even when refused. Descriptors come from next_fd in turn and are never
// reused, and open_errno lets a test refuse the open.
int fake_open(const char *path, int flags) {
    record(std::string("open ") + path + ((flags & O_ACCMODE) == O_RDWR ? " O_RDWR" : " ?mode") +
           (flags & O_CLOEXEC ? "|O_CLOEXEC" : ""));
    Bus *b = bus_of_path(path);
    if (!b) return fail_with(ENOENT);
    if (b->open_errno) return fail_with(b->open_errno);
    int fd = state().next_fd++;
    state().open_fds.emplace_back(fd, path);
    return fd;
}

int fake_close(int fd) {
    auto &fds = state().open_fds;
    auto it = std::find_if(fds.begin(), fds.end(), [&](const auto &p) { return p.first == fd; });
    if (it == fds.end()) return fail_with(EBADF);
    record("close " + it->second);
    fds.erase(it);
    // A closed descriptor's record locks go with it, so a later claim on the bus can succeed.
    std::erase_if(state().locks, [&](const Lock &l) { return l.fd == fd; });
    return 0;
}

// The open-file-description record locks of a bus's claim, as the kernel
// keeps them: a lock conflicts with those of other descriptors of the same
// device. Not in the call record: they move no bytes.
int fake_lock(int fd, int command, struct flock *fl) {
    Bus *b = bus_of_fd(fd);
    if (!b) return fail_with(EBADF);
    // OFD locks take l_pid 0, and only SEEK_SET offsets are understood here.
    if (fl->l_pid != 0 || fl->l_whence != SEEK_SET) return fail_with(EINVAL);
    auto overlaps = [&](const Lock &l) {
        // Ranges are half-open. A lock at start 0, len 1 and a request at start 1, len 1 do not
        // overlap, since 1 < 1 fails. Locks of the same descriptor never conflict.
        return l.fd != fd && l.path == b->path && l.start < fl->l_start + fl->l_len && fl->l_start < l.start + l.len;
    };
    auto &locks = state().locks;
    auto other = std::find_if(locks.begin(), locks.end(), overlaps);
    switch (command) {
    // Like the kernel for OFD locks: the first conflict shows as a write lock with l_pid -1.
    case F_OFD_GETLK:
        if (other == locks.end()) {
            fl->l_type = F_UNLCK;
        } else {
            fl->l_type = F_WRLCK;
            fl->l_start = other->start;
            fl->l_len = other->len;
            fl->l_pid = -1;
        }
        return 0;
    case F_OFD_SETLK:
        if (fl->l_type == F_UNLCK) {
            // This descriptor's locks starting at l_start all go, whatever their length. Finding
            // none is no error.
            std::erase_if(locks, [&](const Lock &l) { return l.fd == fd && l.start == fl->l_start; });
            return 0;
        }
        // SETLK does not wait, so a conflict is EAGAIN at once.
        if (other != locks.end()) return fail_with(EAGAIN);
        locks.push_back({fd, b->path, fl->l_start, fl->l_len});
        return 0;
    default: return fail_with(EINVAL);
    }
}

// The device that answers at addr on b just now, or null.
Device *target(Bus &b, uint16_t addr) {
    for (Device &d : b.devices)
        if (d.address == addr && (d.slot < 0 || (b.switch_address >= 0 && d.slot == b.switch_value))) return &d;
    return nullptr;
}

// One message as i2c-algo-bit carries it out: no device at the address is
// ENXIO, a refused data byte EIO. Reads land in out.
int execute(Bus &b, const i2c_msg &m, std::vector<uint8_t> &out) {
    bool read = m.flags & I2C_M_RD;
    // The switch register never reaches a device. A read returns its value len times, a write
    // keeps its last byte, and an empty write changes nothing.
    if (b.switch_address >= 0 && m.addr == b.switch_address) {
        if (read)
            out.assign(m.len, b.switch_value);
        else if (m.len)
            b.switch_value = m.buf[m.len - 1];
        return 0;
    }
    Device *d = target(b, m.addr);
    if (!d || !d->card) return ENXIO;
    if (read) {
        out.assign(m.len, 0);
        d->card->read(out.data(), m.len);
        return 0;
    }
    return d->card->write(m.buf, m.len) ? 0 : EIO;
}

// The first card write's first byte, the transfer's command; -1 when none.
int command_of(const Bus &b, const i2c_msg *msgs, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (!(msgs[i].flags & I2C_M_RD) && int(msgs[i].addr) != b.switch_address && msgs[i].len) return msgs[i].buf[0];
    return -1;
}

const Fault *fault_for(uint64_t rdwr, int command, uint64_t nth_command) {
    for (const Fault &f : state().faults) {
        // nth 0 matches any transfer, command below 0 any command, nth_command 0 any occurrence of
        // it. The first match wins.
        if (f.nth && f.nth != rdwr) continue;
        if (f.command >= 0 && (f.command != command || (f.nth_command && f.nth_command != nth_command))) continue;
        return &f;
    }
    return nullptr;
}

int rdwr(Bus &b, const i2c_rdwr_ioctl_data &data) {
    State &s = state();
    // Every transfer counts here, even one refused below, and Fault::nth is matched against this
    // number.
    uint64_t number = ++s.rdwrs;
    std::vector<Msg> msgs;
    for (uint32_t i = 0; i < data.nmsgs && data.msgs; ++i) {
        const i2c_msg &m = data.msgs[i];
        bool read = m.flags & I2C_M_RD;
        std::vector<uint8_t> written;
        if (!read) written.assign(m.buf, m.buf + m.len);
        msgs.push_back({m.addr, m.flags, m.len, std::move(written)});
    }
    size_t logged = s.calls.size();
    record("I2C_RDWR " + b.path + ": " + list_text(msgs), msgs);

    // The kernel's own checks, in its order: a bad list or a message over 8192 bytes or with any
    // flag but I2C_M_RD is EINVAL, and only then does the bus's max_msgs give EOPNOTSUPP.
    if (!data.msgs || data.nmsgs == 0 || data.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return fail_with(EINVAL);
    for (uint32_t i = 0; i < data.nmsgs; ++i)
        if (data.msgs[i].len > 8192 || (data.msgs[i].flags & ~I2C_M_RD)) return fail_with(EINVAL);
    if (data.nmsgs > b.max_msgs) return fail_with(EOPNOTSUPP);

    int command = command_of(b, data.msgs, data.nmsgs);
    // Only transfers that passed the checks and carry a command count toward nth_command.
    uint64_t nth_command = command >= 0 ? ++s.command_transfers[command] : 0;
    const Fault *f = fault_for(number, command, nth_command);
    // A fault runs only its first `after` messages: after 1 on a three-message list runs one.
    size_t limit = f ? std::min<size_t>(f->after, data.nmsgs) : data.nmsgs;

    std::vector<std::vector<uint8_t>> reads(data.nmsgs);
    for (size_t i = 0; i < limit; ++i)
        if (int err = execute(b, data.msgs[i], reads[i])) return fail_with(err);
    if (f && f->short_count < 0) return fail_with(f->err);
    // The list went out: the read data reaches the caller (i2c-dev copies
    // it out only now), and the record shows it.
    for (uint32_t i = 0; i < data.nmsgs; ++i) {
        if (!(data.msgs[i].flags & I2C_M_RD) || reads[i].empty()) continue;
        std::memcpy(data.msgs[i].buf, reads[i].data(), reads[i].size());
        msgs[i].data = reads[i];
    }
    if (s.log_calls) s.calls[logged] = {"I2C_RDWR " + b.path + ": " + list_text(msgs), msgs};
    // A fault's short_count is returned as the number of messages done.
    return f ? f->short_count : int(data.nmsgs);
}

int fake_ioctl(int fd, unsigned long request, unsigned long arg) {
    State &s = state();
    // Counted before the request is known, so unknown requests count too.
    ++s.ioctls;
    Bus *b = bus_of_fd(fd);
    std::string path = b ? b->path : "fd " + std::to_string(fd);
    switch (request) {
    case I2C_FUNCS:
        record("I2C_FUNCS " + path);
        if (!b) return fail_with(EBADF);
        if (b->funcs_errno) return fail_with(b->funcs_errno);
        *reinterpret_cast<unsigned long *>(arg) = b->funcs;
        return 0;
    case I2C_SLAVE:
        record("I2C_SLAVE " + path + " " + hex(unsigned(arg)));
        if (!b) return fail_with(EBADF);
        // Only 7-bit addresses, and addresses in kernel_owned are EBUSY as if a kernel driver held
        // them.
        if (arg > 0x7F) return fail_with(EINVAL);
        if (b->kernel_owned.count(uint8_t(arg))) return fail_with(EBUSY);
        return 0;
    case I2C_RDWR:
        if (!b) {
            record("I2C_RDWR " + path);
            return fail_with(EBADF);
        }
        return rdwr(*b, *reinterpret_cast<const i2c_rdwr_ioctl_data *>(arg));
    default: record("ioctl " + hex(unsigned(request)) + " " + path); return fail_with(ENOTTY);
    }
}

int fake_flock(int fd, int operation) {
    Bus *b = bus_of_fd(fd);
    const char *op = operation == LOCK_EX ? "LOCK_EX" : operation == LOCK_UN ? "LOCK_UN" : "?";
    record(std::string("flock ") + (b ? b->path : "fd " + std::to_string(fd)) + " " + op);
    if (!b) return fail_with(EBADF);
    // Only LOCK_EX can fail. Any other operation on a known descriptor succeeds.
    if (operation == LOCK_EX && b->flock_errno) return fail_with(b->flock_errno);
    return 0;
}

}  // namespace

State &state() {
    // Never destroyed: a program with the fake preloaded closes its buses
    // from destructors of other libraries that run after this one's.
    static State &s = *new State;
    return s;
}

const korvan::i2cdev::SysCalls &calls() {
    static const korvan::i2cdev::SysCalls fake{fake_open, fake_ioctl, fake_close, fake_flock, fake_lock};
    return fake;
}

void install() {
    // Drops every bus, descriptor, lock, fault, counter and record of an earlier case.
    state() = State{};
    korvan::i2cdev::sys_calls() = calls();
}

// The State is kept, so a test can still read the record afterwards.
void uninstall() { korvan::i2cdev::sys_calls() = korvan::i2cdev::real_sys_calls(); }

// The reference comes from a vector and holds only until the next add_bus or install.
Bus &add_bus(const std::string &path) {
    state().buses.push_back(Bus{});
    state().buses.back().path = path;
    return state().buses.back();
}

std::shared_ptr<Card> add_card(Bus &bus, uint8_t address, int slot, const korvan::sim::CardConfig &config) {
    auto card = std::make_shared<Card>(config);
    // The card is returned for the test to inspect. A slot of -1 answers whatever the switch
    // register holds.
    bus.devices.push_back({address, card, slot});
    return card;
}

std::vector<std::string> call_texts() {
    std::vector<std::string> texts;
    for (const Call &c : state().calls) texts.push_back(c.text);
    return texts;
}

void clear_calls() { state().calls.clear(); }

std::string list_text(const std::vector<Msg> &msgs) {
    std::string t;
    for (const Msg &m : msgs) {
        if (!t.empty()) t += " | ";
        bool read = m.flags & I2C_M_RD;
        t += std::string(read ? "R " : "W ") + hex(m.addr);
        if (m.flags & ~I2C_M_RD) t += " flags=" + hex(m.flags);
        if (read && m.data.empty()) {
            for (unsigned i = 0; i < m.len; ++i) t += " ??";
            continue;
        }
        for (uint8_t byte : m.data) {
            char buf[4];
            std::snprintf(buf, sizeof buf, " %02X", byte);
            t += buf;
        }
    }
    return t;
}

}  // namespace fake
