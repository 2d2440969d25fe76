// The safe state at the server's end, logged slot by slot.
#include "state/safe_exit.h"

#include "log/log.h"
#include "options.h"
#include "protection/protection.h"
#include "state/state_file.h"

#include "tavlo_common/board.h"
#include "tavlo_common/error.h"

namespace tavlo::server {

// Every slot is tried even when an earlier one failed, and the failures are summed. With no slots,
// nothing is switched and the result is true.
bool safe_state_of(const std::set<uint8_t> &slots, const std::string &why) {
    std::string done;
    size_t failures = 0;
    for (uint8_t slot : slots) {
        common::OffReport report = common::safe_state(slot);
        std::string slot_text = "slot " + std::to_string(slot);
        for (size_t i = 0; i < report.failures.size(); ++i) {
            // failed_what may be shorter than failures. Failures without a matching description
            // are logged without the "what: " prefix.
            std::string what = i < report.failed_what.size() ? report.failed_what[i] + ": " : "";
            log_safety(why + ": " + slot_text + ": " + what + report.failures[i].text());
        }
        // Each slot adds a part such as "slot 5: 20 outputs off". Parts are joined with "; ", and
        // the failure text is appended when the report is not ok.
        done += (done.empty() ? "" : "; ") + slot_text + ": " + std::to_string(report.switched_off.size()) +
                " outputs off" + (report.ok() ? "" : ", " + report.failure_text());
        failures += report.failures.size();
    }
    log_safety(why + ": safe state: " + done + (failures ? "" : "; every output off"));
    return failures == 0;
}

bool SafeStateAtExit::run() {
    // When done_ is already set, or neither the watchdog nor a temperature level is armed, nothing
    // is done and the result is true. This is why the destructor's call after an explicit run()
    // does nothing.
    if (done_ || (!protection_.watchdog_on() && !protection_.temperature_limit())) return true;
    // done_ is set before trying, so an exception still counts as the one attempt and the
    // destructor does not repeat it.
    done_ = true;
    try {
        return safe_state_of(protection_.slots(), "protection: stopping with protection armed");
    } catch (const std::exception &e) {
        // The shared layer reports failed calls, it does not throw them; anything else is still said.
        log_safety("protection: stopping with protection armed: the safe state failed: " + std::string(e.what()));
        return false;
    }
}

int safe_state_after_exit(const Options &options) {
    // options.state_dir is dereferenced, so this mode requires it to be set.
    StateFile file(*options.state_dir);
    std::optional<SavedProtection> saved;
    std::string why;
    try {
        saved = file.load();
        if (!saved) {
            log_safety("safe state: no protection state in " + *options.state_dir + ": nothing to do");
            return 0;
        }
        if (!saved->armed()) {
            log_safety("safe state: protection was not armed (" + file.path() + "): the outputs stay as they are");
            return 0;
        }
        why = "safe state: protection was armed (" + saved->text() + ")";
    } catch (const common::Error &e) {
        log_safety("safe state: " + std::string(e.what()) + "; protection may have been armed");
        why = "safe state: the state file could not be read";
    }
    try {
        // Failures of open_adapter or choose_slot end at the catch below with exit status 1,
        // before any output is touched.
        common::open_adapter(options.port);
        std::set<uint8_t> slots = saved ? saved->slots : std::set<uint8_t>{};
        // The server's own slot always; the file names it, else it is chosen as the server chose it.
        if (slots.empty()) slots.insert(common::choose_slot(options.slot));
        return safe_state_of(slots, why) ? 0 : 1;
    } catch (const common::Error &e) {
        log_safety(why + ": " + e.what());
        return 1;
    }
}

}  // namespace tavlo::server
