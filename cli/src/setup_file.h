// tavlo save FILE, tavlo apply FILE: the board's settings as one step of the sequence file format.
#pragma once

#include <cstdint>
#include <string>

namespace tavlo::cli {

// Every setting of every channel, as the board holds it, written to path. Returns what to print.
std::string save_setup(const std::string &path, uint8_t slot);
// The file's one step, checked against the board's limits first, then written in the safe order.
std::string apply_setup(const std::string &path, uint8_t slot);

}  // namespace tavlo::cli
