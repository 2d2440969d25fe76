// The socket file's folder, permissions and life.
#include "local/socket_file.h"

#include "tavlo_common/local_place.h"

#include <boost/system/system_error.hpp>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavlo::local {
namespace {

[[noreturn]] void fail(int err, const std::string &what) {
    throw boost::system::system_error(boost::system::error_code(err, boost::system::system_category()), what);
}

std::string folder_for_this_server() {
    if (const char *only = std::getenv(common::local::kFolderVariable); only && *only) return only;
    // The service's folder when this process may publish there (the service's own user, or root).
    if (access(common::local::kServiceFolder, W_OK | X_OK) == 0) return common::local::kServiceFolder;
    return common::local::user_folder();
}

// Whether a server accepts connections on path now.
bool answered(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<SocketFile> SocketFile::for_port(const char *port_text) {
    std::optional<std::string> name = common::local::socket_name(port_text);
    if (!name) return std::nullopt;
    std::string folder = folder_for_this_server();
    return SocketFile(folder, folder + "/" + *name);
}

void SocketFile::prepare() const {
    // Everyone may pass through the folder: the socket's own mode says who may connect.
    if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) fail(errno, "mkdir " + folder_);
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0) fail(errno, folder_);
    // A folder of /tmp that another user made first could hand the socket to them.
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, folder_);
    if (st.st_uid != geteuid() && st.st_uid != 0 && geteuid() != 0) fail(EPERM, folder_ + " belongs to another user");
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail(errno, path_);
    }
    if (!S_ISSOCK(st.st_mode)) fail(EEXIST, path_ + " is no socket");
    // This server owns the bus: a server that answers there serves another bus of the same name.
    if (answered(path_)) fail(EADDRINUSE, "another server serves " + path_);
    if (::unlink(path_.c_str()) != 0) fail(errno, "removing the socket a stopped server left at " + path_);
}

std::string SocketFile::publish() {
    std::string group_text;
    group gr{}, *found = nullptr;
    char buf[4096];
    if (getgrnam_r(kGroup, &gr, buf, sizeof buf, &found) == 0 && found &&
        ::chown(path_.c_str(), uid_t(-1), gr.gr_gid) == 0)
        group_text = kGroup;
    if (::chmod(path_.c_str(), 0660) != 0) fail(errno, "chmod 0660 " + path_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) fail(errno, path_);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (group_text.empty()) {
        group *own = getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &found) == 0 && found ? found : nullptr;
        group_text = own ? own->gr_name : "gid " + std::to_string(st.st_gid);
    }
    return "mode 0660, group " + group_text;
}

void SocketFile::remove() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

}  // namespace tavlo::local
