// How much a client may leave unread, one figure for every front end.
#pragma once

#include <cstddef>

namespace tavlo::net {

// Replies a client has not read yet (a raw connection's, a VXI-11 link's, an RPC connection's queue): beyond
// it the server stops taking the client's commands or discards replies, so a client that never reads cannot
// grow the server without bound.
inline constexpr size_t kReplyBacklog = 1024 * 1024;

}  // namespace tavlo::net
