// Re-arming from the state file and saving to it.
#include "state/keeper.h"

#include "log/log.h"
#include "protection/protection.h"

#include "tavlo_common/error.h"

namespace tavlo::server {

// Copies the settings now in force into a SavedProtection. The keeper uses these copies to compare
// with the last written state and to write the file.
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
    // The directory is made before the load so that the save at the end of the constructor has
    // somewhere to write. If it cannot be made, the constructor throws.
    file_.make_directory();
    std::optional<SavedProtection> loaded = file_.load();
    if (loaded) {
        SavedProtection now = settings_of(protection_);
        // Example: the command line has the watchdog on at 30 s and the file has it on at 10 s, so
        // 10 s wins. The file's 60 C level beats no level at all. The slots are the union of both.
        SavedProtection want = stricter(now, *loaded);
        for (uint8_t slot : want.slots) protection_.add_slot(slot);
        // Kept settings count as the administrator's, as those of the command line: clients may tighten them.
        if (want.watchdog_on != now.watchdog_on || want.watchdog_delay != now.watchdog_delay ||
            want.temperature_limit != now.temperature_limit) {
            // Protection is only administered when a setting differs from what it has now. The
            // delay is only filled in when the watchdog is to be on.
            AdministeredProtection admin;
            if (want.watchdog_on) admin.watchdog_delay = want.watchdog_delay;
            admin.temperature = want.temperature_limit;
            admin.source = "the state file " + file_.path();
            // If the file's temperature level is refused, the retry uses the current level so that
            // the watchdog part still takes effect. A failure of the retry leaves the constructor
            // as an exception.
            try {
                protection_.administer(admin);
            } catch (const common::Error &e) {
                log_safety("protection: cannot re-arm the over-temperature level from " + file_.path() + ": " +
                           e.what());
                admin.temperature = now.temperature_limit;
                protection_.administer(admin);
            }
        }
        // The logged text is what the file held, not the merged result.
        std::string text = loaded->text();
        log_safety("protection: " +
                   (loaded->armed() ? "re-armed from " + file_.path() + ": " + text : "not armed in " + file_.path()));
    }
    // The merged settings are written even when nothing was loaded, so the file matches protection
    // from the start. A write failure throws out of the constructor.
    saved_ = settings_of(protection_);
    file_.save(saved_);
    // The callback captures this. subscription_ is declared after the members the callback uses,
    // so it is destroyed before them.
    subscription_ = protection_.subscribe([this](Protection::Event event) {
        if (event == Protection::Event::SettingsChanged) save();
    });
}

ProtectionKeeper::~ProtectionKeeper() = default;

void ProtectionKeeper::save() {
    SavedProtection now = settings_of(protection_);
    // An event that changed nothing writes nothing.
    if (now == saved_) return;
    try {
        file_.save(now);
        // saved_ moves forward only after a successful write. After a failure, the next change
        // compares against the old file contents and writes the whole state again.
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
