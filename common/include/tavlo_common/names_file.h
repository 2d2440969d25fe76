// Where the lab's channel names are kept and how the file is read and rewritten. One list per setup: the bus's
// owner (tavlo-scpid) keeps it while it runs, so every program meets the same names; without a server the tools
// read and write the file themselves.
#pragma once

#include "tavlo_common/names.h"

#include <functional>
#include <optional>
#include <string>

namespace tavlo::common {

// Set, the names file of every program, a server's too (tests, a second setup beside the service).
inline constexpr const char *kNamesVariable = "TAVLO_NAMES";

// The names file: $TAVLO_NAMES when set; else a server's <state dir>/names when it keeps a state directory
// (the service: /var/lib/tavlo-scpid/names); else the user's $XDG_CONFIG_HOME/tavlo/names
// (~/.config/tavlo/names), where the user's tools and the user's own server meet.
std::string names_file(const std::optional<std::string> &state_dir);

// The names in path; none when there is no file. Throws Error naming the file (and the line, for a bad one).
ChannelNames load_names(const std::string &path);

// Changes the names in path under an exclusive lock of its folder (two writers never lose a change): reads the
// file, calls change on its names, and writes the result in place of the file (a temporary file synced and
// renamed over it: a crash leaves the old list or the new one, whole). The folder is made when missing. Nothing is
// written when change throws. Throws Error naming the file.
ChannelNames change_names(const std::string &path, const std::function<void(ChannelNames &)> &change);

}  // namespace tavlo::common
