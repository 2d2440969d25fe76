// Saved setups (*SAV n, *RCL n): every output's settings and slew rates of a board, numbered 0..9. In memory,
// or with a state directory in <state dir>/setups.json, written whole and atomically at each save, so they
// outlive the server.
#pragma once

#include "tavlo_common/quantities.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::server {

struct Setup {
    struct Channel {
        common::Kind kind;
        unsigned channel;            // 1-based
        std::vector<double> values;  // in the order of common::quantities(kind)
    };
    struct Slew {
        common::Kind kind;
        size_t quantity;  // position in common::quantities(kind)
        unsigned channel;
        double rate;  // finite; a setpoint without a rate is not listed
    };
    std::vector<Channel> channels;
    std::vector<Slew> slews;
};

// The file's JSON text, and back: from_json throws common::Error(Fault::Failed) naming what is wrong.
std::string to_json(const std::map<int, Setup> &setups);
std::map<int, Setup> setups_from_json(const std::string &text);

class Setups {
public:
    static constexpr int kCount = 10;  // numbers 0..9

    // From now on kept in dir (made when missing): the file's setups loaded. Throws common::Error(Fault::Failed)
    // when the file cannot be read or makes no sense.
    void keep_in(const std::string &dir);
    // Whether they outlive the server.
    bool kept() const { return !dir_.empty(); }

    // Saves setup as number n, in the file first when kept: throws common::Error(Fault::Failed), and keeps
    // the old setup, when it cannot be written.
    void save(int n, const Setup &setup);
    // nullopt: nothing saved as n.
    std::optional<Setup> get(int n) const;

private:
    std::map<int, Setup> setups_;
    std::string dir_, path_;
};

}  // namespace tavlo::server
