// Who is at the other end of a local connection, as the kernel says (SO_PEERCRED): the log's and the core's name
// for the client.
#pragma once

#include <string>

namespace tavlo::local {

// "user alice pid 1234" for the connected Unix socket fd; "user unknown" when the kernel does not say.
std::string peer_text(int fd);

}  // namespace tavlo::local
