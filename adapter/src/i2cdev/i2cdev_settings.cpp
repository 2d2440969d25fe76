/*
 * Turns a KORVAN_PORT text for the i2c-dev port into a Settings record. parse_port_text first
 * calls split_bus to take off the bus at the front: a device path, i2c-N, i2c:N, or no bus when
 * "i2c:" is followed directly by settings. It then feeds each comma-separated setting of the rest
 * through settings::for_each_setting into apply. apply keeps an in_slots flag across calls, so
 * items without '=' that follow slots= extend the slot table through add_route. After every
 * setting is taken, parse_port_text checks combinations (bus against slots=, slotreg= against
 * slots= and addr=, slot= inside slots=), and out is written only when all of them pass.
 */
#include "i2cdev/i2cdev_settings.h"

#include <cstdio>
#include <string_view>

#include "korvan.h"
#include "settings_text.h"

namespace korvan::i2cdev {
namespace {

using settings::parse_uint;
using std::string_view;

// parse_uint refuses any bus number above this, so no device path past it is ever built.
constexpr uint64_t kMaxBusNumber = 1048575;  // i2c-dev minor numbers have 20 bits

// Accepts lo..hi in decimal or 0x-hex. parse_uint enforces the upper bound and this line the lower
// one, so "0x02" with lo 0x03 fails. out is written only on success.
bool parse_byte(string_view s, uint8_t lo, uint8_t hi, uint8_t &out) {
    uint64_t v;
    if (!parse_uint(s, hi, true, v) || v < lo) return false;
    out = uint8_t(v);
    return true;
}

// 7-bit addresses outside the ones I2C reserves for special purposes.
bool parse_address(string_view s, uint8_t &out) { return parse_byte(s, 0x03, 0x77, out); }

// Decimal only, because hex_ok is false, so "i2c-0x1" is refused. The path uses the number as
// parsed: "i2c-007" becomes /dev/i2c-7.
bool bus_number(string_view s, std::string &path) {
    uint64_t n;
    if (!parse_uint(s, kMaxBusNumber, false, n)) return false;
    path = "/dev/i2c-" + std::to_string(n);
    return true;
}

// A bus inside slots=: /dev/i2c..., i2c-N or N.
bool parse_bus_ref(string_view s, std::string &path) {
    // A path needs something after "/dev/i2c" and is then taken verbatim.
    if (s.starts_with("/dev/i2c") && s.size() > 8) {
        path = std::string(s);
        return true;
    }
    if (s.starts_with("i2c-")) s.remove_prefix(4);
    return bus_number(s, path);
}

// One entry S:BUS of slots=; returns the reason when it is not understood.
const char *add_route(string_view entry, Settings &s) {
    // Splits at the first colon, and the slot may be hex: "3:i2c-4" maps slot 3 to /dev/i2c-4, and
    // "0x10:5" maps slot 16 to /dev/i2c-5.
    size_t colon = entry.find(':');
    Route r;
    if (colon == string_view::npos || !parse_byte(entry.substr(0, colon), 0, 255, r.slot) ||
        !parse_bus_ref(entry.substr(colon + 1), r.bus))
        return "slots takes S:BUS entries: slot 0..255, bus /dev/i2c-N, i2c-N or N";
    // Duplicates are refused across the whole table, whether the earlier entry came with slots=
    // itself or as a continuation item.
    for (const Route &known : s.slots)
        if (known.slot == r.slot) return "a slot is mapped twice";
    s.slots.push_back(std::move(r));
    return nullptr;
}

// One setting; in_slots says the previous item belonged to slots=, so that
// an item without '=' continues its table. Returns the reason when it is
// not understood.
const char *apply(string_view item, Settings &s, bool &in_slots) {
    size_t eq = item.find('=');
    // An item without '=' is valid only as a continuation of slots=, like "2:i2c-3" in
    // "slots=1:i2c-2,2:i2c-3".
    if (eq == string_view::npos) {
        if (!in_slots) return "unknown setting";
        return add_route(item, s);
    }
    // Any keyed setting ends the slots= table, so in "slots=1:5,addr=0x41,2:6" the item "2:6" is
    // an unknown setting.
    in_slots = false;
    string_view key = item.substr(0, eq), val = item.substr(eq + 1);
    if (key == "addr") return parse_address(val, s.address) ? nullptr : "addr must be a 7-bit address, 0x03..0x77";
    if (key == "slot") {
        // has_slot is set even when the value fails; the whole parse fails then, and out is never
        // written.
        s.has_slot = true;
        return parse_byte(val, 0, 255, s.slot) ? nullptr : "slot must be 0..255 (decimal or 0x..)";
    }
    if (key == "slotreg") {
        s.has_slotreg = true;
        return parse_address(val, s.slotreg) ? nullptr : "slotreg must be a 7-bit address, 0x03..0x77";
    }
    if (key == "slots") {
        // A slots= that succeeds always adds one route, so a non-empty table means slots= was
        // already given.
        if (!s.slots.empty()) return "slots given twice";
        in_slots = true;
        return add_route(val, s);
    }
    return "unknown setting";
}

Outcome bad_text(const std::string &text, const std::string &reason) {
    return fail(KORVAN_E_BAD_CONFIG, "bad KORVAN_PORT '" + text + "'", "i2c-dev port: " + reason);
}

// The bus at the start of the text; rest is what follows its separator.
// Without a bus ("i2c:" and settings) path stays empty.
bool split_bus(string_view text, std::string &path, string_view &rest) {
    // The search starts after "i2c:" so that its own colon is not taken as the separator:
    // "i2c:1,addr=0x41" gives head "i2c:1" and rest "addr=0x41".
    size_t end = text.find_first_of(":,", text.starts_with("i2c:") ? 4 : 0);
    string_view head = text.substr(0, end);
    // With no separator the whole text is the head and rest is empty.
    rest = end == string_view::npos ? string_view{} : text.substr(end + 1);
    if (head.starts_with("/dev/i2c")) {
        if (head.size() <= 8) return false;
        path = std::string(head);
        return true;
    }
    if (head.starts_with("i2c-")) return bus_number(head.substr(4), path);
    // A bare "i2c" or "i2c:" names no bus and leaves nothing to read, so it is refused.
    if (head == "i2c:" || head == "i2c") return false;
    if (head.starts_with("i2c:")) {
        string_view n = head.substr(4);
        // For "i2c:slots=1:5" the head is "i2c:slots=1" and n starts with 's', so rest becomes
        // "slots=1:5" and path stays empty.
        if (!n.empty() && (n[0] < '0' || n[0] > '9')) {
            // "i2c:" directly followed by settings: slots= names the buses.
            rest = text.substr(4);
            return true;
        }
        // "i2c:7" becomes /dev/i2c-7.
        return bus_number(n, path);
    }
    return false;
}

}  // namespace

bool parse_port_text(const std::string &text, Settings &out, Outcome &why) {
    Settings s;
    string_view rest;
    if (!split_bus(text, s.bus, rest)) {
        why = bad_text(text,
                       "name the bus as /dev/i2c-N, i2c-N or i2c:N (settings after a colon or comma), "
                       "or map the slots with i2c:slots=S:BUS,...");
        return false;
    }
    // in_slots outlives each call of the lambda, which lets apply tell continuation items of
    // slots= from stray items.
    bool in_slots = false;
    auto take = [&](string_view item) { return apply(item, s, in_slots); };
    if (!settings::for_each_setting(rest, "i2c-dev port", take, why)) return false;
    const char *conflict = nullptr;
    // The checks run in this order and only the first conflict is reported. A text with a bus,
    // slots= and slotreg= reports only the bus conflict.
    if (s.bus.empty() && s.slots.empty())
        conflict = "no bus: name one, or map the slots with slots=S:BUS,...";
    else if (!s.bus.empty() && !s.slots.empty())
        conflict = "slots= names the bus of every slot; start with i2c:slots=... instead of a bus";
    else if (s.has_slotreg && !s.slots.empty())
        conflict = "slots= and slotreg= exclude each other";
    else if (s.has_slotreg && s.slotreg == s.address)
        conflict = "slotreg= and addr= name the same address";
    if (conflict) {
        why = bad_text(text, conflict);
        return false;
    }
    // slot= must pick a mapped slot: "i2c:slots=1:5,2:6,slot=3" fails with "slot 03h (slot=) is
    // not in slots=". With a single bus, any slot 0..255 passes here.
    if (s.has_slot && !s.slots.empty()) {
        bool mapped = false;
        for (const Route &r : s.slots) mapped = mapped || r.slot == s.slot;
        if (!mapped) {
            why = bad_text(text, "slot " + settings::slot_text(s.slot) + " (slot=) is not in slots=");
            return false;
        }
    }
    out = std::move(s);
    return true;
}

}  // namespace korvan::i2cdev
