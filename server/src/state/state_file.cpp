// The state file's format and its atomic writing.
#include "state/state_file.h"
#include "state/file_text.h"

#include "protection/protection.h"

#include "tavlo_common/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavlo::server {

namespace {

[[noreturn]] void failed(const std::string &text) { throw common::Error(common::Fault::Failed, text); }

// Reads errno, so it must be called right after the failing system call, before anything else can
// change errno.
std::string system_error(const std::string &what, const std::string &path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Formats with %g, for example 60 gives "60", 0.5 gives "0.5" and 1000000 gives "1e+06".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// doc.at throws json::out_of_range for a missing key, which from_json turns into "a key is
// missing". Both bounds are inclusive.
double number_in(const nlohmann::json &doc, const char *key, double lo, double hi) {
    const nlohmann::json &v = doc.at(key);
    if (!v.is_number() || v.get<double>() < lo || v.get<double>() > hi)
        failed(std::string("\"") + key + "\" is not a number from " + number(lo) + " to " + number(hi));
    return v.get<double>();
}

}  // namespace

// The parts follow the header's example. The delay shows only when the watchdog is on, and the
// level only when one is set.
std::string SavedProtection::text() const {
    std::string s;
    if (watchdog_on) s = "watchdog " + number(watchdog_delay) + " s";
    if (temperature_limit)
        s += (s.empty() ? "" : ", ") + std::string("over-temperature above ") + number(*temperature_limit) + " C";
    return s;
}

// The result starts as a copy of a. Example: a has the watchdog off at 60 and b has it on at 30,
// giving on at 30. With a on at 30 and b on at 10, the result is 10. With a on at 30 and b off at
// 5, it stays 30, because the delay of an off watchdog is ignored.
SavedProtection stricter(const SavedProtection &a, const SavedProtection &b) {
    SavedProtection s = a;
    if (b.watchdog_on)
        s.watchdog_delay = a.watchdog_on ? std::min(a.watchdog_delay, b.watchdog_delay) : b.watchdog_delay;
    s.watchdog_on = a.watchdog_on || b.watchdog_on;
    if (b.temperature_limit)
        s.temperature_limit =
            a.temperature_limit ? std::min(*a.temperature_limit, *b.temperature_limit) : *b.temperature_limit;
    s.slots.insert(b.slots.begin(), b.slots.end());
    return s;
}

std::string to_json(const SavedProtection &saved) {
    // The delay is written even when the watchdog is off, and a missing level is written as null.
    // Slots come from a std::set, so they are written ascending and without duplicates.
    nlohmann::ordered_json doc = {
        {"watchdog", {{"on", saved.watchdog_on}, {"delay_s", saved.watchdog_delay}}},
        {"temperature_limit_c",
         saved.temperature_limit ? nlohmann::ordered_json(*saved.temperature_limit) : nlohmann::ordered_json(nullptr)},
        {"slots", saved.slots},
    };
    return doc.dump(2) + "\n";
}

// Every key must be present. temperature_limit_c may be null, and delay_s is range-checked even
// when the watchdog is off.
SavedProtection from_json(const std::string &text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) failed("not a JSON object");
    SavedProtection s;
    try {
        const nlohmann::json &wd = doc.at("watchdog");
        if (!wd.is_object() || !wd.at("on").is_boolean()) failed("\"watchdog\" is not {\"on\": true|false, ...}");
        s.watchdog_on = wd.at("on").get<bool>();
        s.watchdog_delay = number_in(wd, "delay_s", Protection::kMinDelay, Protection::kMaxDelay);
        if (!doc.at("temperature_limit_c").is_null())
            s.temperature_limit =
                number_in(doc, "temperature_limit_c", Protection::kMinTemperature, Protection::kMaxTemperature);
        const nlohmann::json &slots = doc.at("slots");
        if (!slots.is_array()) failed("\"slots\" is not a list");
        for (const nlohmann::json &slot : slots) {
            // Only a non-negative integer up to 255 is a slot, so 5.0 and 300 are refused. A
            // repeated slot collapses in the set.
            if (!slot.is_number_unsigned() || slot.get<unsigned>() > 255) failed("\"slots\" holds no slot number");
            s.slots.insert(uint8_t(slot.get<unsigned>()));
        }
    } catch (const nlohmann::json::out_of_range &e) {
        failed(std::string("a key is missing (") + e.what() + ")");
    }
    return s;
}

StateFile::StateFile(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/protection.json") {}

// The stat after mkdir catches a path that already exists but is not a directory, where mkdir only
// reported EEXIST.
void StateFile::make_directory() const {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) failed(system_error("make the state directory", dir_));
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) failed(dir_ + " is not a directory");
}

// Read errors from read_file_text pass through unchanged. Parse errors get the path in front.
std::optional<SavedProtection> StateFile::load() const {
    std::optional<std::string> text = read_file_text(path_);
    if (!text) return std::nullopt;
    try {
        return from_json(*text);
    } catch (const common::Error &e) {
        failed(path_ + ": " + e.what());
    }
}

// The whole file is rewritten on every save, never patched.
void StateFile::save(const SavedProtection &saved) const { write_file_atomically(dir_, path_, to_json(saved)); }

}  // namespace tavlo::server
