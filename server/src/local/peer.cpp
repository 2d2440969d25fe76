// The peer's credentials in words.
#include "local/peer.h"

#include <pwd.h>
#include <sys/socket.h>

namespace tavlo::local {

// SO_PEERCRED gives the uid and pid of the process that connected. The name comes from the
// reentrant getpwuid_r. When that fails or finds no entry, the text falls back to the number, for
// example "user uid 1000 pid 42".
std::string peer_text(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return "user unknown";
    passwd pw{}, *found = nullptr;
    char buf[1024];
    std::string user = getpwuid_r(cred.uid, &pw, buf, sizeof buf, &found) == 0 && found
                           ? std::string(pw.pw_name)
                           : "uid " + std::to_string(cred.uid);
    return "user " + user + " pid " + std::to_string(cred.pid);
}

}  // namespace tavlo::local
