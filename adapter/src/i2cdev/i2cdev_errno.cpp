/*
 * Maps an errno from the kernel's i2c code to an adapter status and texts by a linear search of a
 * fixed table, and errnos outside the table become KORVAN_E_IO with strerror's text and no name.
 * is_no_ack and io_text both go through errno_meaning, so a row changed here changes statuses,
 * probe results and cause texts together.
 */
#include "i2cdev/i2cdev_errno.h"

#include <cerrno>
#include <cstring>

#include "korvan.h"

namespace korvan::i2cdev {
namespace {

// One errno's meaning; the search stops at the first row whose err matches, so a later row with
// the same err would never be used.
struct Row {
    int err;
    const char *name;
    int32_t status;
    const char *problem;
    const char *reason;
};

// The kernel's i2c fault codes as bus drivers use them: i2c-algo-bit (the
// parallel-port adapters) gives ENXIO for an address nobody acknowledges
// and EIO for a refused data byte, other drivers EREMOTEIO for both.
constexpr Row kRows[] = {
    {ENXIO, "ENXIO", KORVAN_E_NO_ACK, "no acknowledge", "no acknowledge: nothing answered at the address"},
    {EREMOTEIO, "EREMOTEIO", KORVAN_E_NO_ACK, "no acknowledge", "no acknowledge (remote I/O error)"},
    {EIO, "EIO", KORVAN_E_NO_ACK, "no acknowledge", "no acknowledge, or the transfer was aborted"},
    {ETIMEDOUT, "ETIMEDOUT", KORVAN_E_BUS, "bus stuck", "bus stuck: the transfer timed out (a line held low?)"},
    {EAGAIN, "EAGAIN", KORVAN_E_BUSY, "bus busy", "arbitration lost: another master is using the bus"},
    {EBUSY, "EBUSY", KORVAN_E_BUSY, "busy", "bus or address busy"},
    {EOPNOTSUPP, "EOPNOTSUPP", KORVAN_E_NOT_SUPPORTED, "not supported", "the adapter cannot do this transfer"},
    {EACCES, "EACCES", KORVAN_E_ACCESS, "access denied",
     "permission denied: add the user to the i2c group or run as root"},
    {EPERM, "EPERM", KORVAN_E_ACCESS, "access denied",
     "permission denied: add the user to the i2c group or run as root"},
    {ENOENT, "ENOENT", KORVAN_E_NO_BUS, "no such bus", "no such bus, or i2c-dev not loaded (modprobe i2c-dev)"},
    {ENODEV, "ENODEV", KORVAN_E_NO_BUS, "no such bus", "the bus adapter is gone (unplugged?)"},
    {ENOTTY, "ENOTTY", KORVAN_E_NO_BUS, "not an I2C bus", "not an i2c-dev bus device"},
};

}  // namespace

ErrnoMeaning errno_meaning(int err) {
    for (const Row &r : kRows)
        if (r.err == err) return {r.status, r.problem, r.reason, r.name};
    // The null name tells io_text to leave out the errno's name.
    return {KORVAN_E_IO, "I/O error", std::strerror(err), nullptr};
}

// True only for ENXIO, EREMOTEIO and EIO, the rows mapped to KORVAN_E_NO_ACK.
bool is_no_ack(int err) { return errno_meaning(err).status == KORVAN_E_NO_ACK; }

std::string io_text(const std::string &bus, const std::string &step, int err) {
    ErrnoMeaning m = errno_meaning(err);
    // E.g. bus "/dev/i2c-1", step "open", ENOENT gives "/dev/i2c-1: open: no such bus, or i2c-dev
    // not loaded (modprobe i2c-dev) (errno 2, ENOENT)".
    std::string text = bus + ": " + step + ": " + m.reason + " (errno " + std::to_string(err);
    if (m.name) text += std::string(", ") + m.name;
    return text + ")";
}

}  // namespace korvan::i2cdev
