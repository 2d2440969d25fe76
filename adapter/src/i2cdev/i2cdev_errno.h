// What an errno of the kernel's i2c code means to the adapter: a status,
// a short text for KORVAN_ErrorMessage and a reason for
// KORVAN_IO_ErrorMessage.
#pragma once

#include <cstdint>
#include <string>

namespace korvan::i2cdev {

struct ErrnoMeaning {
    int32_t status;       // KORVAN_E_*
    const char *problem;  // "no acknowledge"
    std::string reason;   // "no acknowledge: nothing answered at the address"
    const char *name;     // "ENXIO"; null for an errno outside the table
};

ErrnoMeaning errno_meaning(int err);

// Transfers that nothing acknowledged: a probe reports them as "not found".
bool is_no_ack(int err);

// "<bus>: <step>: <reason> (errno N, NAME)", the NAME left out for an
// errno outside the table.
std::string io_text(const std::string &bus, const std::string &step, int err);

}  // namespace korvan::i2cdev
