// The protection settings kept across the server's life: <state dir>/protection.json, written whole and
// atomically at each change, read at start (re-armed) and by --safe-state after the server has gone.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tavlo::server {

struct SavedProtection {
    bool watchdog_on = false;
    double watchdog_delay = 60;  // seconds
    std::optional<double> temperature_limit;
    std::set<uint8_t> slots;  // the slots the safe state covers

    bool armed() const { return watchdog_on || temperature_limit.has_value(); }
    // "watchdog 30 s, over-temperature above 70 C", "" when not armed.
    std::string text() const;
    bool operator==(const SavedProtection &) const = default;
};

// Each setting the stricter of a and b: the watchdog on if either has it (the shorter delay of those on), the
// lower temperature level, every slot of both.
SavedProtection stricter(const SavedProtection &a, const SavedProtection &b);

// The file's JSON text, and back: from_json throws common::Error(Fault::Failed) naming what is wrong.
std::string to_json(const SavedProtection &saved);
SavedProtection from_json(const std::string &text);

class StateFile {
public:
    explicit StateFile(std::string dir);
    const std::string &path() const { return path_; }

    // The directory, made (mode 0700) when missing; throws common::Error(Fault::Failed) when that fails.
    void make_directory() const;
    // nullopt when there is no file; throws common::Error(Fault::Failed) when it cannot be read or parsed.
    std::optional<SavedProtection> load() const;
    // A temporary file written and synced, renamed over the file, the directory synced: after a crash the file
    // is the old one or the new one, whole. Throws common::Error(Fault::Failed).
    void save(const SavedProtection &saved) const;

private:
    std::string dir_, path_;
};

}  // namespace tavlo::server
