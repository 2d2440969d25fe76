// Power-cycling and removing a shared simulated bus (for the command-line tool).
#include "korvan_simctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "claim.h"
#include "sim/claim_note.h"
#include "korvan.h"
#include "sim/shared_bus.h"

// Exported from libKORVAN.so under KORVAN_PRIVATE (korvan.map): the tools
// call this one copy.
#pragma GCC visibility push(default)

namespace korvan::sim {

// Empty or null port text means the bus "default"; text not starting with "sim:" gives nullopt.
// Items are split at commas and the last "shared" or "shared=NAME" wins, so "sim:a,shared=lab"
// gives "lab". A sim port with neither item, or with an invalid name, also returns nullopt.
std::optional<std::string> SharedBusName(const char *port_text) {
    if (!port_text || !*port_text) return "default";
    std::string_view text = port_text;
    if (!text.starts_with("sim:")) return std::nullopt;
    text.remove_prefix(4);
    std::optional<std::string> name;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Without a comma the item is the whole remainder, so text becomes empty and the loop
        // ends.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item == "shared")
            name = "default";
        else if (item.starts_with("shared="))
            name = std::string(item.substr(7));
    }
    // The name is checked only after the loop, so an invalid earlier item is harmless once a later
    // one replaces it.
    if (name && !valid_bus_name(*name)) return std::nullopt;
    return name;
}

namespace {

// Sets message and returns status, so that each outcome below is one statement.
int outcome(std::string &message, std::string text, int status) {
    message = std::move(text);
    return status;
}

// A bus that a running program owns is changed only through it: refused,
// naming the owner. done says what did not happen ("not removed").
int refused(const Outcome &owned, const char *done, std::string &message) {
    return outcome(message, owned.problem + ": " + done + " (" + owned.cause + ")", owned.status);
}

}  // namespace

// Uses the segment file's birth time when the filesystem reports one, and otherwise its last
// status-change time. AT_SYMLINK_NOFOLLOW reads the link itself rather than its target.
std::optional<std::chrono::system_clock::time_point> SharedBusCreated(const std::string &name) {
    if (!valid_bus_name(name)) return std::nullopt;
    struct statx st {};
    if (::statx(AT_FDCWD, segment_path(name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &st) != 0)
        return std::nullopt;
    const struct statx_timestamp &t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

int ResetSharedBus(const std::string &name, std::string &message) {
    if (!valid_bus_name(name))
        return outcome(message, "'" + name + "' is not a shared bus name", KORVAN_E_BAD_ARGUMENT);
    SimSettings s;
    Outcome why;
    // attach_shared fills s with the settings held in the segment, so the card below is built
    // exactly as the bus's cards were made.
    std::unique_ptr<Backplane> bus = Backplane::attach_shared(name, s, why);
    if (!bus) return outcome(message, why.problem + " (" + why.cause + ")", why.status);
    // check_claim covers both this user's claim lock on the segment and another user's published
    // note.
    if (Outcome owned = bus->check_claim(); owned.status != KORVAN_OK) return refused(owned, "not power-cycled", message);
    Card card(s.card);
    // One Card is restarted and committed once per occupied slot under the bus lock, so every card
    // ends in the same power-up state.
    Outcome o = bus->restart_all(card);
    if (o.status != KORVAN_OK) return outcome(message, o.problem + " (" + o.cause + ")", o.status);
    message = "shared simulated bus '" + name + "' power-cycled: " + std::to_string(s.slots.size()) +
              (s.slots.size() == 1 ? " card" : " cards") + " restarted";
    return KORVAN_OK;
}

int SetSharedBus(const std::string &name, const std::string &settings, std::string &message) {
    if (!valid_bus_name(name)) return message = "'" + name + "' is not a shared bus name", KORVAN_E_BAD_ARGUMENT;
    if (settings.empty()) return message = "nothing to set: give temp=CELSIUS", KORVAN_E_BAD_ARGUMENT;
    // The bound is inclusive, so a trailing comma yields an empty last item, and "temp=30," is
    // refused because that empty item lacks "temp=". A repeated "temp=" item passes here and is
    // left to parse_settings.
    for (size_t at = 0; at <= settings.size();) {
        size_t comma = std::min(settings.find(',', at), settings.size());
        std::string_view item(settings.data() + at, comma - at);
        if (!item.starts_with("temp="))
            return message = "'" + std::string(item) + "' cannot change on a running bus: only temp=CELSIUS can",
                   KORVAN_E_BAD_ARGUMENT;
        at = comma + 1;
    }
    SimSettings change;
    Outcome why;
    // The text is parsed into a separate SimSettings so that only its temperature is taken; all
    // other settings come from the segment.
    if (!parse_settings(settings, change, why)) return message = why.problem + " (" + why.cause + ")", why.status;
    SimSettings s;
    std::unique_ptr<Backplane> bus = Backplane::attach_shared(name, s, why);
    if (!bus) return message = why.problem + " (" + why.cause + ")", why.status;
    if (Outcome owned = bus->check_claim(); owned.status != KORVAN_OK) return refused(owned, "not changed", message);
    // The held settings gain the new temperature, and set_temperature rewrites the segment's
    // settings text with it before updating each card's stored state.
    s.card.temp_centikelvin = change.card.temp_centikelvin;
    Outcome o = bus->set_temperature(s);
    if (o.status != KORVAN_OK) return message = o.problem + " (" + o.cause + ")", o.status;
    message = "shared simulated bus '" + name + "': " + settings + " on " + std::to_string(s.slots.size()) +
              (s.slots.size() == 1 ? " card" : " cards");
    return KORVAN_OK;
}

int RemoveSharedBus(const std::string &name, std::string &message) {
    if (!valid_bus_name(name))
        return outcome(message, "'" + name + "' is not a shared bus name", KORVAN_E_BAD_ARGUMENT);
    const std::string path = segment_path(name);
    // Another user's claim is checked first, since their segment under this name is not ours to
    // open.
    if (Outcome other = note::check(name); other.status != KORVAN_OK) return refused(other, "not removed", message);
    // When the segment cannot be opened, for example because it is missing, the claim check is
    // skipped and unlink reports the outcome.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
        Outcome owned = claim::check(fd, claim::real_lock_call, "shared simulated bus '" + name + "'", path);
        ::close(fd);
        if (owned.status != KORVAN_OK) return refused(owned, "not removed", message);
    }
    if (::unlink(path.c_str()) == 0)
        return outcome(message, "shared simulated bus '" + name + "' removed (" + path + ")", 0);
    int err = errno;
    // A bus that is already gone counts as success with status 0.
    if (err == ENOENT)
        return outcome(message, "no shared simulated bus '" + name + "' (" + path + "): nothing to remove", 0);
    message = "cannot remove the shared simulated bus '" + name + "': " + path + ": " + std::strerror(err);
    // Permission errors map to KORVAN_E_ACCESS; any other errno maps to KORVAN_E_IO.
    return err == EACCES || err == EPERM ? KORVAN_E_ACCESS : KORVAN_E_IO;
}

}  // namespace korvan::sim

#pragma GCC visibility pop
