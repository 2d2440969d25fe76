// The protection settings kept in the state file for the server's whole life: re-armed at start, saved at every
// change (a setting or a slot the safe state covers from now on).
#pragma once

#include "protection/protection.h"
#include "state/state_file.h"

#include <optional>

namespace tavlo::server {

// The settings in force.
SavedProtection settings_of(const Protection &protection);

class ProtectionKeeper {
public:
    // Re-arms protection with the stricter of its settings now (the command line's) and the file's, logs
    // what it re-armed, saves the result and from then on every change. Throws common::Error(Fault::Failed)
    // when the file cannot be read or written: protection that cannot be kept is not promised.
    ProtectionKeeper(Protection &protection, StateFile file);
    ~ProtectionKeeper();
    ProtectionKeeper(const ProtectionKeeper &) = delete;
    ProtectionKeeper &operator=(const ProtectionKeeper &) = delete;

private:
    void save();

    Protection &protection_;
    StateFile file_;
    SavedProtection saved_;
    bool failing_ = false;
    Protection::Subscription subscription_;
};

}  // namespace tavlo::server
