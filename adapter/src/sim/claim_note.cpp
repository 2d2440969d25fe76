#include "sim/claim_note.h"

#include "claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace korvan::sim::note {
namespace {

// The notes this process published: removed at its exit when they are still these very files (a SIGKILL leaves
// one behind, which check() removes for its user and which carries no claim any more).
struct Published {
    std::vector<std::pair<int, std::string>> notes;
    ~Published() {
        for (const auto &[fd, file] : notes) {
            struct stat held {
            }, named{};
            if (fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                ::unlink(file.c_str());
        }
    }
};
Published published;

}  // namespace

std::string path(const std::string &name) { return "/dev/shm/korvan-sim-claimed-" + name; }

Outcome check(const std::string &name) {
    const std::string file = path(name);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return ok();
    struct stat st {};
    Outcome result = ok();
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        claim::Holder h;
        bool held = claim::holder(fd, claim::real_lock_call, h) == 0 && h.held();
        if (st.st_uid != geteuid()) {
            // The claim by a process of another user: its own segment holds the same claim, but only they may
            // open it.
            if (held) result = claim::check(fd, claim::real_lock_call, "shared simulated bus '" + name + "'", file);
        } else if (!held) {
            ::unlink(file.c_str());  // ours, left by a claimer that was killed
        }
    }
    ::close(fd);
    return result;
}

void publish(const std::string &name) {
    const std::string file = path(name);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    claim::Holder h;
    // Readable by everyone whatever the umask (a service's is 0077): the note says no more than who holds the bus.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || fchmod(fd, 0644) != 0 ||
        claim::take(fd, claim::real_lock_call, getpid(), h) != 0) {
        ::close(fd);
        return;
    }
    // Taken: the descriptor stays open (and unused) until the process ends, as the bus's own claim does.
    published.notes.emplace_back(fd, file);
}

}  // namespace korvan::sim::note
