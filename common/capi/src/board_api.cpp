// The C calls of the board's rules: thin wrappers over common/, which holds
// every rule; here only argument checks and C types.
#include "last_error.h"
#include "tavlo_board.h"
#include "tavlo_common/board.h"
#include "tavlo_common/slew.h"
#include "tavlo_common/owner.h"
#include "tavlo_version.h"

#include <tavlo.h>

#include <korvan.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace tc = tavlo::common;
using tavlo::capi::bad_argument;
using tavlo::capi::fail;
using tavlo::capi::guarded;
using tavlo::capi::valid_kind;
using tavlo::capi::last_error;

namespace {

// Maps a C kind and index to the shared table's entry, or null for a bad kind, a negative index or
// one past the table's end. With the header's power indices 0 to 5, index 6 gives null. Every call
// that takes a quantity goes through this first, so an unknown index is refused before any board
// work.
const tc::Quantity *quantity_at(int32_t kind, int32_t index) {
    if (!valid_kind(kind) || index < 0) return nullptr;
    auto qs = tc::quantities(tc::Kind(kind));
    return size_t(index) < qs.size() ? &qs[size_t(index)] : nullptr;
}

// Rebuilds the common library's capabilities from the caller's C struct, field by field, so
// TAVLOBoard_Apply checks against exactly the limits it was given.
tc::Capabilities from_c(const TAVLOBoard_Capabilities &c) {
    tc::Capabilities caps;
    caps.analog = {c.analog_count, c.analog_min, c.analog_max};
    caps.power = {c.power_count, c.power_min, c.power_max, c.power_currmax};
    caps.digital.count = c.digital_count;
    return caps;
}

// Cuts text to fit, keeping one byte for the terminating zero: a 16-byte firmware_text takes at
// most 15 characters. Every caller passes a size of at least 1: Owner checks it, the others pass a
// field's sizeof.
void copy(char *out, size_t size, const std::string &text) {
    size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

// The word TAVLOBoard_Open compares with the adapter's; only its high byte, the major version, has
// to match.
TAVLOBOARD_API uint16_t TAVLOBoard_Version(void) { return TAVLO_VERSION_WORD; }

TAVLOBOARD_API const char *TAVLOBoard_VersionText(void) { return TAVLO_VERSION_TEXT; }

// -1 for a bad kind keeps it apart from a real count; TAVLOBoard_ReadChannel demands exactly this
// count.
TAVLOBOARD_API int32_t TAVLOBoard_QuantityCount(int32_t kind) {
    return valid_kind(kind) ? int32_t(tc::quantities(tc::Kind(kind)).size()) : -1;
}

TAVLOBOARD_API int32_t TAVLOBoard_GetQuantity(int32_t kind, int32_t index, TAVLOBoard_Quantity *out) {
    const tc::Quantity *q = quantity_at(kind, index);
    if (!q || !out) return bad_argument("no such kind or quantity, or a null pointer");
    // The table's texts are literals: their data is zero-terminated.
    out->name = q->name.data();
    out->label = q->label.data();
    out->unit = tc::unit_symbol(q->unit).data();
    // Anything neither State nor Limit is reported as a setpoint.
    out->role = q->role == tc::Role::State   ? TAVLOBOARD_ROLE_STATE
                : q->role == tc::Role::Limit ? TAVLOBOARD_ROLE_LIMIT
                                             : TAVLOBOARD_ROLE_SETPOINT;
    // Steps per unit come from converting 1.0 of the unit, giving the header's 100 for volts and
    // 1000 for amps; a state is fixed at 1 step.
    out->steps = q->unit == tc::Unit::State ? 1 : int32_t(tc::to_steps(1.0, q->unit));
    out->get_name = q->get_name;
    out->set_name = q->set_name;
    return TAVLOBOARD_OK;
}

// Saves KORVAN_PORT before opening and puts it back afterwards, on success and on a throw alike.
// With port null, restore does nothing, since the environment's own value is the one used.
TAVLOBOARD_API int32_t TAVLOBoard_Open(const char *port) {
    return guarded([&] {
        // The adapter reads KORVAN_PORT when it opens; the caller's
        // environment stays as it was.
        const char *env = std::getenv("KORVAN_PORT");
        std::optional<std::string> saved = env ? std::optional<std::string>(env) : std::nullopt;
        auto restore = [&] {
            if (!port) return;
            if (saved)
                setenv("KORVAN_PORT", saved->c_str(), 1);
            else
                unsetenv("KORVAN_PORT");
        };
        uint16_t adapter = 0;
        try {
            // Through the bus's owner when one serves it, else the adapter itself.
            tc::owner::open_port(port ? std::optional<std::string>(port) : std::nullopt);
            // Read only once the port is open, so it is the version of the adapter actually
            // reached.
            adapter = KORVAN_Version();  // the simulated adapter reports the version its port text asks for
        } catch (...) {
            // Restores the environment and rethrows, so guarded still turns the failure into a
            // status.
            restore();
            throw;
        }
        restore();
        // Another major version of the adapter has other calls or other meanings.
        if (adapter >> 8 != TAVLO_VERSION_WORD >> 8) {
            // Worked case: adapter 0x0203 against a library word of 0x0105 differs in major (2 vs
            // 1) and is refused with "version 2.03"; 0x0110 against 0x0105 passes. The check runs
            // after the restore, so a refusal still leaves the environment as it was.
            char text[128];
            std::snprintf(text, sizeof text, "libKORVAN.so.1 is version %u.%02u; libTAVLOBoard needs major version %u",
                          unsigned(adapter >> 8), unsigned(adapter & 0xFF), unsigned(TAVLO_VERSION_WORD >> 8));
            throw tc::Error(tc::Fault::Failed, text);
        }
    });
}

// Takes the call lock itself because it reads the owner state without guarded. It returns the full
// length even when the text was cut, so a caller can retry with that length plus one.
TAVLOBOARD_API size_t TAVLOBoard_Owner(char *buffer, size_t size) {
    std::lock_guard alone(tavlo::capi::call_lock());
    const tc::PortInfo *through = tc::owner::port();
    std::string text = through ? through->owner->text() : std::string();
    if (buffer && size) copy(buffer, size, text);
    return text.size();
}

// Null pointers are refused before guarded runs, as an argument error rather than a parse failure.
TAVLOBOARD_API int32_t TAVLOBoard_ParseSlot(const char *text, uint8_t *slot) {
    if (!text || !slot) return bad_argument("null pointer");
    return guarded([&] { *slot = tc::parse_slot(text); });
}

TAVLOBOARD_API int32_t TAVLOBoard_ChooseSlot(const char *slot_text, uint8_t *slot) {
    if (!slot) return bad_argument("null pointer");
    return guarded([&] { *slot = tc::choose_slot(slot_text ? std::optional<std::string>(slot_text) : std::nullopt); });
}

TAVLOBOARD_API int32_t TAVLOBoard_Scan(uint8_t *slots, uint32_t *count) {
    if (!slots || !count) return bad_argument("null pointer");
    return guarded([&] {
        // Writes one byte per slot found, then the count. The header asks the caller for room for
        // 256 slots.
        std::vector<uint8_t> found = tc::scan_slots();
        std::copy(found.begin(), found.end(), slots);
        *count = uint32_t(found.size());
    });
}

TAVLOBOARD_API int32_t TAVLOBoard_Present(uint8_t slot, uint8_t *found) {
    if (!found) return bad_argument("null pointer");
    return guarded([&] { *found = tc::board_present(slot) ? 1 : 0; });
}

TAVLOBOARD_API int32_t TAVLOBoard_Check(uint8_t slot, uint8_t *found) {
    if (!found) return bad_argument("null pointer");
    return guarded([&] { *found = tc::check_board(slot) ? 1 : 0; });
}

TAVLOBOARD_API int32_t TAVLOBoard_ReadCapabilities(uint8_t slot, TAVLOBoard_Capabilities *out) {
    if (!out) return bad_argument("null pointer");
    return guarded([&] {
        // The C struct is filled by position, in its own field order: analog, power, then digital.
        tc::Capabilities c = tc::read_capabilities(slot);
        *out = TAVLOBoard_Capabilities{c.analog.count, c.analog.min, c.analog.max,    c.power.count,
                                       c.power.min,    c.power.max,  c.power.currmax, c.digital.count};
    });
}

TAVLOBOARD_API int32_t TAVLOBoard_ReadIdentity(uint8_t slot, TAVLOBoard_Identity *out) {
    if (!out) return bad_argument("null pointer");
    return guarded([&] {
        tc::Identity id = tc::read_identity(slot);
        copy(out->product_id, sizeof out->product_id, id.product_id);
        out->product_number = id.product_number;
        out->firmware_version = id.firmware_version;
        copy(out->firmware_text, sizeof out->firmware_text, id.firmware_text());
        copy(out->firmware_date, sizeof out->firmware_date, id.firmware_date);
    });
}

TAVLOBOARD_API int32_t TAVLOBoard_ReadHousekeeping(uint8_t slot, TAVLOBoard_Housekeeping *out) {
    if (!out) return bad_argument("null pointer");
    return guarded([&] {
        // A missing reading becomes 0 with its has_ flag at 0, so a 0 means nothing unless its
        // flag is 1.
        tc::Housekeeping hk = tc::read_housekeeping(slot);
        *out =
            TAVLOBoard_Housekeeping{hk.supply_5v.value_or(0), hk.supply_3v.value_or(0), hk.temperature_c.value_or(0),
                                    hk.supply_5v.has_value(), hk.supply_3v.has_value(), hk.temperature_c.has_value()};
    });
}

TAVLOBOARD_API int32_t TAVLOBoard_ReadUptime(uint8_t slot, double *seconds) {
    if (!seconds) return bad_argument("null pointer");
    return guarded([&] { *seconds = tc::read_uptime(slot); });
}

TAVLOBOARD_API int32_t TAVLOBoard_Read(uint8_t slot, int32_t kind, uint32_t channel, int32_t quantity, double *value) {
    const tc::Quantity *q = quantity_at(kind, quantity);
    // Only the range 1 to 255 is checked here; a channel beyond the board's own count is left to
    // read_quantity.
    if (!q || !value || channel < 1 || channel > 255) return bad_argument("no such kind, quantity or channel");
    return guarded([&] { *value = tc::read_quantity(slot, *q, channel); });
}

TAVLOBOARD_API double TAVLOBoard_ReadValue(uint8_t slot, int32_t kind, uint32_t channel, int32_t quantity) {
    double value = 0;
    // Any nonzero status becomes NaN. TAVLOBoard_Read has already set this thread's last error.
    return TAVLOBoard_Read(slot, kind, channel, quantity, &value) ? std::nan("") : value;
}

TAVLOBOARD_API int32_t TAVLOBoard_ReadChannel(uint8_t slot, int32_t kind, uint32_t channel, double *values,
                                              uint32_t count) {
    // count must equal the table's size exactly (six for power), so values gets one entry per
    // quantity in table order.
    if (!valid_kind(kind) || !values || channel < 1 || channel > 255 || count != tc::quantities(tc::Kind(kind)).size())
        return bad_argument("no such kind or channel, or not room for the kind's quantities");
    return guarded([&] {
        // Reads a one-channel list and takes its only reading.
        tc::ChannelReading r = tc::read_channels(slot, tc::Kind(kind), {channel}).at(0);
        std::copy(r.values.begin(), r.values.end(), values);
    });
}

TAVLOBOARD_API int32_t TAVLOBoard_Apply(uint8_t slot, const TAVLOBoard_Capabilities *caps, int32_t kind,
                                        uint32_t channel, const TAVLOBoard_Setting *settings, uint32_t count) {
    // A count of 0 may come with a null settings pointer and gives an empty list.
    if (!caps || !valid_kind(kind) || (count && !settings) || channel < 1 || channel > 255)
        return bad_argument("no such kind or channel, or a null pointer");
    std::vector<tc::Setting> list;
    for (uint32_t i = 0; i < count; ++i) {
        const tc::Quantity *q = quantity_at(kind, settings[i].quantity);
        if (!q) return bad_argument("no such quantity");
        // Duplicates are found by comparing table entries by address, so two settings with the
        // same index are refused even when their values are equal.
        for (const tc::Setting &s : list)
            if (s.quantity == q) return bad_argument("a quantity given twice");
        list.push_back({q, settings[i].value});
    }
    return guarded([&] { tc::apply_to_channel(slot, tc::Kind(kind), channel, list, from_c(*caps)); }, kind);
}

TAVLOBOARD_API int32_t TAVLOBoard_SetSlew(uint8_t slot, int32_t kind, uint32_t channel, int32_t quantity,
                                          double rate) {
    // Whether the rate is above 0 and whether the quantity slews are left to set_slew, which the
    // header says refuses them.
    if (!valid_kind(kind) || channel < 1 || channel > 255) return bad_argument("no such kind or channel");
    const tc::Quantity *q = quantity_at(kind, quantity);
    if (!q) return bad_argument("no such quantity");
    return guarded([&] { tc::set_slew(slot, *q, {channel}, rate); }, kind);
}

// Takes the lock and clears the last error by hand instead of using guarded. Outputs that fail to
// go off come back in the report, not as an exception; only a thrown error becomes
// TAVLOBOARD_E_FAILED.
TAVLOBOARD_API int32_t TAVLOBoard_SafeState(uint8_t slot, uint32_t *switched_off) {
    std::lock_guard alone(tavlo::capi::call_lock());
    last_error() = {};
    tc::OffReport report;
    try {
        report = tc::safe_state(slot);
    } catch (const std::exception &e) {
        return fail(TAVLOBOARD_E_FAILED, e.what());
    }
    // Written even when some outputs failed, so the caller learns how many went off.
    if (switched_off) *switched_off = uint32_t(report.switched_off.size());
    if (report.ok()) return TAVLOBOARD_OK;
    auto &e = last_error();
    // Every failed call and its output name go into the error: with three failures,
    // TAVLOBoard_ErrorCallCount gives 3, and the status returned is the first one's.
    e.calls = report.failures;
    e.what = report.failed_what;
    return fail(report.failures.front().status, report.failure_text());
}

}  // extern "C"
