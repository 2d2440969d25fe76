// The local socket's name and folders.
#include "tavlo_common/local_place.h"

#include "korvan_simctl.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavlo::common::local {
namespace {

// The device of a bus as the adapter takes it: /dev/i2c-N, i2c-N or N.
std::string bus_device(std::string_view bus) {
    if (bus.starts_with("/")) return std::string(bus);
    if (bus.starts_with("i2c-")) return "/dev/" + std::string(bus);
    return "/dev/i2c-" + std::string(bus);
}

// The buses an i2c-dev port text names (the adapter checks the rest when it opens).
std::vector<std::string> i2c_buses(std::string_view text) {
    if (text.starts_with("/dev/i2c")) return {std::string(text.substr(0, text.find_first_of(":,")))};
    if (text.starts_with("i2c-")) return {bus_device(text.substr(0, text.find_first_of(":,")))};
    if (!text.starts_with("i2c:")) return {};
    text.remove_prefix(4);
    if (!text.starts_with("slots=")) return {bus_device(text.substr(0, text.find_first_of(":,")))};
    // slots=S:BUS,S:BUS...: the entries go on after commas until a setting (a word with '=').
    text.remove_prefix(6);
    std::vector<std::string> buses;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        size_t colon = item.find(':');
        if (colon == std::string_view::npos || item.find('=') != std::string_view::npos) break;
        buses.push_back(bus_device(item.substr(colon + 1)));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return buses;
}

// The device's own name: a udev symlink (/dev/i2c-tavlo) resolved to the bus behind it.
std::string bus_name(const std::string &device) {
    char real[PATH_MAX];
    std::string path = realpath(device.c_str(), real) ? std::string(real) : device;
    return path.substr(path.rfind('/') + 1);
}

std::string file_safe(std::string name) {
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != '+') c = '_';
    // A socket's path has room for about 100 bytes: a long table of buses goes by a hash of its names.
    if (name.size() > 64) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
        char buf[32];
        std::snprintf(buf, sizeof buf, "i2c-%016llx", static_cast<unsigned long long>(h));
        name = buf;
    }
    return name;
}

}  // namespace

std::optional<std::string> socket_name(const char *port_text) {
    if (std::optional<std::string> bus = korvan::sim::SharedBusName(port_text)) return "sim-" + *bus + ".sock";
    std::vector<std::string> buses = i2c_buses(port_text ? port_text : "");
    if (buses.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const std::string &b : buses) names.push_back(bus_name(b));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const std::string &n : names) joined += (joined.empty() ? "" : "+") + n;
    return file_safe(joined) + ".sock";
}

std::string user_folder() {
    if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') return std::string(xdg) + "/tavlo-scpid";
    return "/tmp/tavlo-scpid-" + std::to_string(getuid());
}

std::vector<std::string> search_folders() {
    if (const char *only = std::getenv(kFolderVariable); only && *only) return {only};
    std::vector<std::string> out;
    if (const char *xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
        out.push_back(std::string(xdg) + "/tavlo-scpid");
    out.push_back("/tmp/tavlo-scpid-" + std::to_string(getuid()));
    out.push_back(kServiceFolder);
    return out;
}

}  // namespace tavlo::common::local
