// Where the owner of a bus (tavlo-scpid) publishes its local socket and where the other programs look for it:
// one file per bus, named after the bus its port text names, so that every spelling of the same bus (i2c-1,
// i2c:1, /dev/i2c-1,addr=0x40) meets the same owner.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlo::common::local {

// The packaged service's folder (its RuntimeDirectory=): the users' programs meet the board it serves.
inline constexpr const char *kServiceFolder = "/run/tavlo-scpid";
// Set, the one folder where a server publishes and the programs look (tests, a second setup beside the service).
inline constexpr const char *kFolderVariable = "TAVLO_SOCKET_DIR";

// The socket's file name for the bus a KORVAN_PORT text names (null or empty: the shared bus "default"):
// "sim-default.sock", "i2c-1.sock", "i2c-2+i2c-3.sock" for a slot table. nullopt for a private simulated bus
// (its process's own: nobody else can own it) and a text that names no bus.
std::optional<std::string> socket_name(const char *port_text);

// The folder of a server that is not the service: $XDG_RUNTIME_DIR/tavlo-scpid, else /tmp/tavlo-scpid-UID.
std::string user_folder();

// Where the programs look, in order: TAVLO_SOCKET_DIR alone when set; else the user's own server's folders
// ($XDG_RUNTIME_DIR/tavlo-scpid, /tmp/tavlo-scpid-UID), then the service's.
std::vector<std::string> search_folders();

}  // namespace tavlo::common::local
