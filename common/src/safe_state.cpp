// Turning everything off: the safe state, tried output by output.
#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"
#include "tavlo_common/owner.h"
#include "tavlo_common/write_watch.h"

#include <korvan.h>

namespace tavlo::common {

namespace {

void note_failure(OffReport &report, std::string what, CallError call) {
    report.failed_what.push_back(std::move(what));
    report.failures.push_back(std::move(call));
}

// Every output of caps off, in the safe state's order; the slot is selected. Nothing is read first: what each
// output had is what is kept of it, if anything.
void switch_off(OffReport &report, uint8_t slot, const Capabilities &caps) {
    for (Kind kind : kSafeStateOrder) {
        const Quantity &q = *find_quantity(kind, "on");
        for (unsigned ch = 1; ch <= caps.count(kind); ++ch) {
            std::string what = std::string(kind_name(kind)) + " " + std::to_string(ch);
            std::optional<double> before = memory::value(slot, q, ch);
            if (auto call = failed_call(q.set_name, q.set_state(uint8_t(ch - 1), 0))) {
                note_failure(report, std::move(what), std::move(*call));
            } else {
                report.switched_off.push_back(std::move(what));
                memory::note(slot, q, ch, 0);
                watch::written({slot, &q, ch, before, 0, true});
            }
        }
    }
}

// Selects the slot; false (and noted) when that fails: nothing can be
// switched off there.
bool select_for_off(OffReport &report, uint8_t slot) {
    auto call = failed_call("KORVAN_SetSlot", KORVAN_SetSlot(slot, 1, 0));
    if (call)
        note_failure(report, "slot " + std::to_string(slot), std::move(*call));
    else
        memory::selected(slot);
    return !call;
}

}  // namespace

std::string OffReport::failure_text() const {
    // One failure reads as any failed call does; several are each named
    // with the output they were for.
    if (failures.size() == 1) return failures[0].text();
    std::string s;
    for (size_t i = 0; i < failures.size(); ++i)
        s += (i == 0 ? std::to_string(failures.size()) + " calls failed turning off: " : std::string("; ")) +
             failed_what.at(i) + ": " + failures[i].text();
    return s;
}

OffReport safe_state(uint8_t slot) {
    if (owner::linked()) return owner::ask<OffReport>({.op = local::Op::SafeState, .slot = slot});
    OffReport report;
    if (!select_for_off(report, slot)) return report;
    Capabilities caps;
    try {
        // The outputs the board has now, not the ones kept: the safe state must miss none.
        caps = fresh_capabilities(slot);
    } catch (const Error &e) {
        // Without the counts nothing is known to exist to switch off.
        note_failure(report, "capabilities", e.call().value_or(CallError{"read_capabilities", 0, e.what(), ""}));
        return report;
    }
    switch_off(report, slot, caps);
    return report;
}

void all_off(uint8_t slot, const Capabilities &caps) {
    if (owner::linked()) return owner::ask_ok({.op = local::Op::AllOff, .slot = slot, .caps = caps});
    OffReport report;
    if (select_for_off(report, slot)) switch_off(report, slot, caps);
    if (!report.ok()) throw Error(report.failures, report.failure_text());
}

}  // namespace tavlo::common
