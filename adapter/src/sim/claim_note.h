// Another user's claim of a shared simulated bus of the same name. Each user has buses of their own (their
// segments are theirs alone), so a service running as its own user (tavlo-scpid as tavlo) owns a bus that the
// users' programs never open: without a word they would meet another board than the service's. The claimer
// therefore also leaves a note anyone may read, /dev/shm/korvan-sim-claimed-NAME, carrying the same claim locks;
// any user's open of a bus NAME learns from it that NAME is owned and by whom.
#pragma once

#include <string>

#include "port.h"

namespace korvan::sim::note {

std::string path(const std::string &name);

// KORVAN_E_BUSY naming the holder when a process of another user claims a bus of this name; ok otherwise. A note
// of this user's that nobody holds any more (its claimer was killed) is removed on the way.
Outcome check(const std::string &name);

// After this process claimed its bus name: the note, held for the rest of the process's life. Best effort: a
// note of another user's left behind (not removable by us) keeps it from being published.
void publish(const std::string &name);

}  // namespace korvan::sim::note
