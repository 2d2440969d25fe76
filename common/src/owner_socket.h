// The owner's local socket from the client's side: finding it, greeting it, one exchange of messages.
#pragma once

#include "tavlo_common/local_protocol.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavlo::common::owner {

// A connection to an owner that answered the greeting.
struct Connected {
    int fd = -1;
    std::string path;
    local::OwnerInfo info;
};

// The socket called name in the search folders (local::search_folders()) that an owner answers on; nullopt
// when none does (no file, or one a server left behind when it was killed). Throws Error for a socket that
// refuses this user while a server listens on it, and for an owner that answers the greeting with a refusal (another
// protocol version) or with bytes that make no sense.
std::optional<Connected> find(const std::string &name);
// The socket in the search folders whose owner is the process pid (the adapter named it owning the bus).
std::optional<Connected> find_owner(int32_t pid);

// A connection that cannot go on: why, in words.
struct Broken {
    std::string why;
};
// Sends message and returns the reply, waiting at most timeout_ms for it. Throws Broken.
std::string exchange(int fd, const std::string &message, int timeout_ms);

}  // namespace tavlo::common::owner
