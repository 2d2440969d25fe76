// Re-arming from the state file and saving to it.
#include "state/keeper.h"

#include "log/log.h"
#include "protection/protection.h"

#include "tavlo_common/error.h"

namespace tavlo::server {

SavedProtection settings_of(const Protection &protection) {
    SavedProtection s;
    s.watchdog_on = protection.watchdog_on();
    s.watchdog_delay = protection.watchdog_delay();
    s.temperature_limit = protection.temperature_limit();
    s.slots = protection.slots();
    return s;
}

ProtectionKeeper::ProtectionKeeper(Protection &protection, StateFile file)
    : protection_(protection), file_(std::move(file)) {
    file_.make_directory();
    std::optional<SavedProtection> loaded = file_.load();
    if (loaded) {
        SavedProtection now = settings_of(protection_);
        SavedProtection want = stricter(now, *loaded);
        for (uint8_t slot : want.slots) protection_.note_slot(slot);
        if (want.temperature_limit != now.temperature_limit) {
            try {
                protection_.set_temperature_limit(want.temperature_limit);
            } catch (const common::Error &e) {
                log_safety("protection: cannot re-arm the over-temperature level from " + file_.path() + ": " +
                           e.what());
            }
        }
        if (want.watchdog_delay != now.watchdog_delay) protection_.set_watchdog_delay(want.watchdog_delay);
        if (want.watchdog_on) protection_.set_watchdog(true);
        std::string text = loaded->text();
        log_safety("protection: " +
                   (loaded->armed() ? "re-armed from " + file_.path() + ": " + text : "not armed in " + file_.path()));
    }
    saved_ = settings_of(protection_);
    file_.save(saved_);
    protection_.on_settings([this] { save(); });
}

ProtectionKeeper::~ProtectionKeeper() { protection_.on_settings(nullptr); }

void ProtectionKeeper::save() {
    SavedProtection now = settings_of(protection_);
    if (now == saved_) return;
    try {
        file_.save(now);
        saved_ = now;
        if (failing_) log_safety("protection: the state is saved again in " + file_.path());
        failing_ = false;
    } catch (const common::Error &e) {
        // Said once until it works again; every later change tries again.
        if (!failing_) log_safety("protection: cannot save the state: " + std::string(e.what()));
        failing_ = true;
    }
}

}  // namespace tavlo::server
