// The names file: its place, reading it, rewriting it whole under a lock.
#include "tavlo_common/names_file.h"

#include "tavlo_common/error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavlo::common {
namespace {

// A file can hold at most one name per channel of every kind: anything far larger is not a names file.
constexpr std::streamoff kMaxFileSize = 1024 * 1024;

// errno is read here, so this must be called right after the call that failed.
[[noreturn]] void failed(const std::string &what, const std::string &path) {
    throw Error(Fault::Failed, "cannot " + what + " the names file " + path + ": " + std::strerror(errno));
}

// Example: "names" gives ".", "/names" gives "/", and "/a/b/names" gives "/a/b".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder and the ones above it, as mkdir -p makes them.
void make_folders(const std::string &folder) {
    // Parents are made first. An existing path of any type stops the descent, and EEXIST is
    // accepted in case another process made the folder meanwhile.
    if (folder.empty() || folder == "/" || folder == ".") return;
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return;
    make_folders(folder_of(folder));
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw Error(Fault::Failed, "cannot make the folder " + folder + " of the names file: " + std::strerror(errno));
}

// Closes its descriptor when it leaves scope, on throws too; a negative value is never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

void write_all(int fd, const std::string &text, const std::string &path) {
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from where it stopped and
    // retries on EINTR.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed("write", path);
        done += size_t(n);
    }
}

}  // namespace

// Order of choice: the variable if non-empty, then the state folder, then an absolute
// XDG_CONFIG_HOME, then an absolute HOME, and last a per-uid file in /tmp.
std::string names_file(const std::optional<std::string> &state_dir) {
    if (const char *set = std::getenv(kNamesVariable); set && *set) return set;
    if (state_dir) return *state_dir + "/names";
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/tavlo/names";
    if (const char *home = std::getenv("HOME"); home && *home == '/') return std::string(home) + "/.config/tavlo/names";
    // No home (a service without one): the names of this computer's own user.
    return "/tmp/tavlo-names-" + std::to_string(getuid());
}

ChannelNames load_names(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing file reads as no names, so the first change creates it.
        if (errno == ENOENT) return {};
        failed("read", path);
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // The size is checked before the whole file is read into memory.
    if (size > kMaxFileSize)
        throw Error(Fault::Failed, "the names file " + path + " is " + std::to_string(size) +
                                       " bytes long: not a names file (at most " + std::to_string(kMaxFileSize) + ")");
    in.seekg(0);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) failed("read", path);
    return ChannelNames::parse(text.str(), path);
}

// Steps: lock, load, change, write path.new, sync it, rename it over the file, sync the folder. If
// change throws, nothing is written, and the lock goes when dir is closed. Changers that run
// together wait on the lock, so none loses another's change.
ChannelNames change_names(const std::string &path, const std::function<void(ChannelNames &)> &change) {
    std::string folder = folder_of(path);
    make_folders(folder);
    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) failed("open the folder of", path);
    // The folder's lock, not the file's: the file is replaced, the folder stays.
    while (flock(dir.get(), LOCK_EX) != 0)
        if (errno != EINTR) failed("lock the folder of", path);
    ChannelNames names = load_names(path);
    change(names);
    std::string temp = path + ".new";
    {
        Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) failed("write", temp);
        write_all(fd.get(), names.text(), temp);
        if (fsync(fd.get()) != 0) failed("sync", temp);
    }
    // The rename replaces the file whole, so readers see the old text or the new one. On failure
    // the temporary file is removed, and errno is restored for the message.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        failed("replace", path);
    }
    fsync(dir.get());
    return names;
}

}  // namespace tavlo::common
