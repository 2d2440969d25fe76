// A fake of the kernel behind the i2c-dev port's system-call seam: buses by
// device path, each with devices at addresses (the TAVLO card model, or a
// slot-switch register), executing every I2C_RDWR message list the way
// i2c-dev and i2c-algo-bit do. It records every call and can fail one with
// a chosen errno, also after part of a message list went out.
#pragma once

#include <linux/i2c.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "i2cdev/i2cdev_sys.h"
#include "sim/card.h"

namespace fake {

// Something that answers at an address.
struct Device {
    uint8_t address = 0x40;
    std::shared_ptr<korvan::sim::Card> card;  // null: the bus's slot switch
    int slot = -1;                            // >= 0: behind the slot switch, answers only while it holds this slot
};

struct Bus {
    std::string path;
    int open_errno = 0;   // open(2) fails with it
    int funcs_errno = 0;  // I2C_FUNCS fails with it
    int flock_errno = 0;  // flock(LOCK_EX) fails with it
    // What i2c-algo-bit (the parallel-port adapters) reports.
    unsigned long funcs =
        I2C_FUNC_I2C | I2C_FUNC_NOSTART | I2C_FUNC_SMBUS_EMUL_ALL | I2C_FUNC_10BIT_ADDR | I2C_FUNC_PROTOCOL_MANGLING;
    std::set<uint8_t> kernel_owned;  // I2C_SLAVE gives EBUSY
    uint32_t max_msgs = 42;          // larger lists: EOPNOTSUPP before anything goes out
    int switch_address = -1;         // slot-switch register, -1: none
    uint8_t switch_value = 0;
    std::vector<Device> devices;
};

// An injected failure of I2C_RDWR.
struct Fault {
    int err = 0;               // errno; 0 with short_count >= 0: an incomplete transfer
    uint64_t nth = 0;          // only the nth I2C_RDWR (1-based, all buses); 0: every one
    int command = -1;          // only lists whose first card write starts with this byte
    uint64_t nth_command = 0;  // with command: only its nth transfer (1-based)
    size_t after = 0;          // messages carried out before the failure
    int short_count = -1;      // >= 0: report success with this many messages
};

// One message of a recorded list.
struct Msg {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    std::vector<uint8_t> data;  // written bytes, or the bytes a read delivered (empty when it failed)
};

struct Call {
    std::string text;       // "open /dev/i2c-1", "I2C_FUNCS /dev/i2c-1", "I2C_SLAVE /dev/i2c-1 0x40", ...
    std::vector<Msg> msgs;  // I2C_RDWR: the list
};

// A record lock (fcntl F_OFD_SETLK) held through one fake descriptor.
struct Lock {
    int fd;
    std::string path;
    long long start, len;
};

struct State {
    std::vector<Bus> buses;
    std::vector<Fault> faults;
    std::vector<Call> calls;
    uint64_t ioctls = 0;
    uint64_t rdwrs = 0;
    uint64_t command_transfers[256] = {};
    int next_fd = 1000;
    std::vector<std::pair<int, std::string>> open_fds;  // fd, path
    std::vector<Lock> locks;                             // each descriptor is an open of its own, as after open(2)
    bool log_calls = true;                              // the benchmark turns the record off
};

// The fake's state; install() resets it.
State &state();
// Puts the fake in the port's seam, with an empty state.
void install();
// Puts the real system calls back.
void uninstall();
// The fake's calls themselves, for a caller that routes system calls to it
// on its own (the preloaded fake kernel of whole programs).
const korvan::i2cdev::SysCalls &calls();

// Adds a bus and returns it (references stay valid until the next add).
Bus &add_bus(const std::string &path);
// A TAVLO card at address on bus; slot >= 0 puts it behind the bus's switch.
std::shared_ptr<korvan::sim::Card> add_card(Bus &bus, uint8_t address, int slot = -1,
                                            const korvan::sim::CardConfig &config = {});

// The calls since install() (or clear_calls()), one text each; I2C_RDWR
// lists as "I2C_RDWR /dev/i2c-1: W 0x40 05 | R 0x40 69 96".
std::vector<std::string> call_texts();
void clear_calls();
// "W 0x40 05 | R 0x40 69 96"; a read that failed shows its length as "??".
std::string list_text(const std::vector<Msg> &msgs);

}  // namespace fake
