// The port for real Linux I2C buses through i2c-dev. Every exchange is one
// I2C_RDWR ioctl: the kernel runs its message list under the adapter lock,
// so a query's command byte and its read (after a repeated start) reach the
// card with no other bus user in between, and the slot byte of a slot
// switch goes in the same list (or, where the adapter refuses such a list,
// in a transfer of its own under the bus device's flock).
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "claim.h"
#include "i2cdev/i2cdev_errno.h"
#include "i2cdev/i2cdev_settings.h"
#include "i2cdev/i2cdev_sys.h"
#include "korvan.h"
#include "port.h"
#include "settings_text.h"

namespace korvan {
namespace {

using i2cdev::Settings;
using settings::slot_text;

constexpr int kIncomplete = -1;  // the ioctl carried out fewer messages than given
constexpr int kNotLocked = -2;   // flock of the bus device failed

std::string hex_address(uint8_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

class I2cDevPort final : public Port {
public:
    explicit I2cDevPort(Settings s) : s_(std::move(s)), sys_(i2cdev::sys_calls()) {
        std::fill(std::begin(route_), std::end(route_), int16_t(-1));
        if (s_.slots.empty()) {
            buses_.push_back({s_.bus, -1});
            if (s_.has_slotreg)
                std::fill(std::begin(route_), std::end(route_), int16_t(0));
            else
                route_[s_.first_slot()] = 0;
        }
        for (const i2cdev::Route &r : s_.slots) {
            auto same = [&](const Bus &b) { return b.path == r.bus; };
            auto it = std::find_if(buses_.begin(), buses_.end(), same);
            route_[r.slot] = int16_t(it - buses_.begin());
            if (it == buses_.end()) buses_.push_back({r.bus, -1});
        }
        slot_ = s_.first_slot();
    }
    ~I2cDevPort() override { close_all(); }

    Outcome open() override {
        for (Bus &b : buses_) {
            Outcome o = open_bus(b);
            if (o.status != KORVAN_OK) {
                close_all();
                return o;
            }
        }
        bus_ = &buses_[size_t(route_[slot_])];
        return ok();
    }

    // A slot is a route to a bus; choosing one touches nothing.
    Outcome select_slot(uint8_t slot) override {
        if (route_[slot] < 0)
            return fail(KORVAN_E_BAD_SLOT, "slot " + slot_text(slot) + " is not in the slot mapping", unmapped_cause());
        slot_ = slot;
        bus_ = &buses_[size_t(route_[slot])];
        return ok();
    }

    uint8_t slot() const override { return slot_; }

    // A 1-byte read of device 1's address: it changes nothing on the card
    // (unlike a write, it does not move the command pointer) and works on
    // adapters that cannot send zero-length messages.
    Outcome probe(uint8_t &found) override {
        uint8_t byte = 0;
        i2c_msg m{s_.address, I2C_M_RD, 1, &byte};
        int err = run_in_slot(&m, 1);
        found = err == 0;
        if (err == 0 || (err != kIncomplete && i2cdev::is_no_ack(err))) return ok();
        return failed(err, "probe: read 1 byte at " + hex_address(s_.address));
    }

    Outcome transfer(const uint8_t *wr, size_t wn, uint8_t *rd, size_t rn) override {
        if (rn > sizeof read_)  // the calling layer allows at most 255
            return fail(KORVAN_E_BAD_ARGUMENT, "read too long", "i2c-dev port: a read of more than 255 bytes");
        i2c_msg card[2];
        uint32_t n = 0;
        // The kernel only reads a write message's buffer.
        if (wn) card[n++] = {s_.address, 0, uint16_t(wn), const_cast<uint8_t *>(wr)};
        // The read lands in the port's own buffer: after a failure (a short
        // transfer too) the caller's buffer stays as it was.
        if (rn) card[n++] = {s_.address, I2C_M_RD, uint16_t(rn), read_};
        if (n == 0) return ok();
        int err = run_in_slot(card, n);
        if (err) return failed(err, describe(wn, rn));
        if (rn) std::copy(read_, read_ + rn, rd);
        return ok();
    }

    // Nothing is buffered here: the held write of a query lives in the API
    // layer, which drops it.
    Outcome flush() override { return ok(); }

    // Every bus of the port, as each is one device that others may open.
    Outcome check_claim() override {
        for (const Bus &b : buses_)
            if (Outcome o = claim::check(b.fd, sys_.lock, bus_label(b), b.path); o.status != KORVAN_OK) return o;
        return ok();
    }
    Outcome claim() override {
        for (const Bus &b : buses_) {
            int fd = sys_.open(b.path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return open_failed(errno, "cannot claim " + bus_label(b), b.path, "open");
            if (Outcome o = claim::keep(fd, sys_.lock, sys_.close, bus_label(b), b.path); o.status != KORVAN_OK)
                return o;
        }
        return ok();
    }

    std::string name() const override { return s_.slots.empty() ? s_.bus : "i2c-dev slots"; }
    std::string trace_name() const override { return bus_ ? bus_->path : name(); }

private:
    struct Bus {
        std::string path;
        int fd = -1;
    };

    // Opens one bus as i2c tools do: plain I2C transfers must be there, and
    // no kernel driver may own the addresses the port talks to.
    Outcome open_bus(Bus &b) {
        const std::string label = bus_label(b);
        b.fd = sys_.open(b.path.c_str(), O_RDWR | O_CLOEXEC);
        if (b.fd < 0) return open_failed(errno, "cannot open " + label, b.path, "open");
        unsigned long funcs = 0;
        if (sys_.ioctl(b.fd, I2C_FUNCS, reinterpret_cast<uintptr_t>(&funcs)) < 0)
            return open_failed(errno, "cannot ask " + label + " what it can do", b.path, "ioctl I2C_FUNCS");
        if (!(funcs & I2C_FUNC_I2C)) {
            char cause[96];
            std::snprintf(cause, sizeof cause, ": ioctl I2C_FUNCS gives 0x%08lX, without I2C_FUNC_I2C", funcs);
            return fail(KORVAN_E_NOT_SUPPORTED, label + " cannot do plain I2C transfers",
                        b.path + cause +
                            ": an SMBus-only adapter cannot send a command byte and read the reply "
                            "in one transfer");
        }
        Outcome o = claim(b, s_.address, "addr=");
        if (o.status == KORVAN_OK && s_.has_slotreg) o = claim(b, s_.slotreg, "slotreg=");
        return o;
    }

    // I2C_SLAVE refuses with EBUSY an address that a kernel driver owns.
    Outcome claim(const Bus &b, uint8_t address, const char *setting) {
        if (sys_.ioctl(b.fd, I2C_SLAVE, address) == 0) return ok();
        int err = errno;
        std::string where = "address " + hex_address(address) + " on " + bus_label(b);
        std::string step = "ioctl I2C_SLAVE " + hex_address(address);
        if (err == EBUSY)
            return fail(KORVAN_E_BUSY, where + " is in use by a kernel driver",
                        b.path + ": " + step +
                            ": the address belongs to a kernel driver (errno 16, EBUSY); unbind it "
                            "or set another " +
                            setting);
        return open_failed(err, "cannot use " + where, b.path, step);
    }

    static Outcome open_failed(int err, const std::string &what, const std::string &path, const std::string &step) {
        i2cdev::ErrnoMeaning m = i2cdev::errno_meaning(err);
        return fail(m.status, what + ": " + m.problem, i2cdev::io_text(path, step, err));
    }

    // The bus path, and the slot it serves when slots= maps it.
    std::string bus_label(const Bus &b) const {
        for (const i2cdev::Route &r : s_.slots)
            if (r.bus == b.path) return b.path + " (slot " + slot_text(r.slot) + ")";
        return b.path;
    }

    std::string unmapped_cause() const {
        if (s_.slots.empty())
            return "i2c-dev port " + s_.bus + " has the one slot " + slot_text(s_.first_slot()) +
                   "; map more with slots= or slotreg= in KORVAN_PORT";
        std::string list;
        for (const i2cdev::Route &r : s_.slots) list += (list.empty() ? "" : ", ") + slot_text(r.slot);
        return "i2c-dev port: slots= maps the slots " + list;
    }

    void close_all() {
        for (Bus &b : buses_) {
            if (b.fd < 0) continue;
            sys_.close(b.fd);
            b.fd = -1;
        }
        bus_ = nullptr;
    }

    // One I2C_RDWR on the selected slot's bus: 0, an errno or kIncomplete.
    int run(i2c_msg *msgs, uint32_t n) {
        i2c_rdwr_ioctl_data data{msgs, n};
        int r = sys_.ioctl(bus_->fd, I2C_RDWR, reinterpret_cast<uintptr_t>(&data));
        if (r < 0) return errno ? errno : EIO;
        done_ = r;
        sent_ = n;
        return uint32_t(r) == n ? 0 : kIncomplete;
    }

    // The card's messages, behind the slot byte where a slot switch is used:
    // all in one list while the adapter takes it. An adapter that takes
    // fewer messages per transfer refuses the list before anything goes out
    // (EOPNOTSUPP); from then on the slot byte goes in a transfer of its own.
    // Another process could then switch the slot between the two: every
    // program of this adapter holds the bus device's advisory lock (flock)
    // around the pair.
    int run_in_slot(i2c_msg *card, uint32_t n) {
        if (!s_.has_slotreg) return run(card, n);
        uint8_t slot = slot_;
        i2c_msg msgs[3] = {{s_.slotreg, 0, 1, &slot}, {}, {}};
        if (!split_) {
            std::copy(card, card + n, msgs + 1);
            int err = run(msgs, n + 1);
            if (err != EOPNOTSUPP) return err;
            split_ = true;
        }
        int r;
        while ((r = sys_.flock(bus_->fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            lock_errno_ = errno;
            return kNotLocked;
        }
        int err = run(msgs, 1);
        if (!err) err = run(card, n);
        sys_.flock(bus_->fd, LOCK_UN);
        return err;
    }

    // "write 1 + read 6 bytes at 0x40", "write 3 bytes at 0x40"
    std::string describe(size_t wn, size_t rn) const {
        auto bytes = [](size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
        std::string d = !wn   ? "read " + bytes(rn)
                        : !rn ? "write " + bytes(wn)
                              : "write " + std::to_string(wn) + " + read " + bytes(rn);
        return d + " at " + hex_address(s_.address);
    }

    Outcome failed(int err, const std::string &what) const {
        std::string step = "ioctl I2C_RDWR (";
        if (s_.has_slotreg) step += "slot byte " + slot_text(slot_) + " to " + hex_address(s_.slotreg) + ", ";
        step += what + ")";
        std::string where = " (address " + hex_address(s_.address);
        if (s_.has_slotreg) where += " behind slot switch " + hex_address(s_.slotreg);
        where += " on " + bus_->path + ")";
        if (err == kNotLocked) {
            i2cdev::ErrnoMeaning m = i2cdev::errno_meaning(lock_errno_);
            return fail(m.status, m.problem + where,
                        i2cdev::io_text(bus_->path, "flock LOCK_EX (before the slot byte " + slot_text(slot_) + ")",
                                        lock_errno_));
        }
        if (err == kIncomplete)
            return fail(KORVAN_E_IO, "incomplete transfer" + where,
                        bus_->path + ": " + step + ": the adapter carried out " + std::to_string(done_) + " of " +
                            std::to_string(sent_) + " messages");
        i2cdev::ErrnoMeaning m = i2cdev::errno_meaning(err);
        return fail(m.status, m.problem + where, i2cdev::io_text(bus_->path, step, err));
    }

    Settings s_;
    i2cdev::SysCalls sys_;
    std::vector<Bus> buses_;  // each path once
    int16_t route_[256];      // index into buses_ per slot; -1: not mapped
    uint8_t slot_ = 0;
    Bus *bus_ = nullptr;  // the selected slot's bus, once open
    bool split_ = false;  // the slot byte goes in a transfer of its own
    int done_ = 0;        // messages carried out / given, for the texts
    uint32_t sent_ = 0;
    int lock_errno_ = 0;  // why flock failed, for the texts
    uint8_t read_[255];   // a read's bytes until the transfer has succeeded
};

}  // namespace

std::unique_ptr<Port> make_i2cdev_port(const std::string &port_text, Outcome &why) {
    Settings s;
    if (!i2cdev::parse_port_text(port_text, s, why)) return nullptr;
    return std::make_unique<I2cDevPort>(std::move(s));
}

}  // namespace korvan
