// Finding the owner's socket, greeting it, and one exchange: plain blocking-with-a-deadline socket calls, since a
// program's board call waits for its answer anyway.
#include "owner_socket.h"

#include "tavlo_common/local_place.h"

#include <korvan.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavlo::common::owner {
namespace {

// The greeting is the owner's first answer: a server that is there answers at once.
constexpr int kGreetingMs = 5000;

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")"; }

// A connected socket (fd), or -errno. Non-blocking throughout: a server that stopped taking connections (a full
// backlog) or answering never holds the program.
int connect_to(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// Whether a server listens on path now (the kernel's list of Unix sockets): a socket file whose server was
// killed stays behind until the next server replaces it.
bool listening(const std::string &path) {
    std::ifstream list("/proc/net/unix");
    if (!list) return true;  // cannot tell: take the refusal as the live server's
    std::string line;
    std::getline(list, line);  // the header
    while (std::getline(list, line)) {
        // "Num: RefCount Protocol Flags Type St Inode Path"; flag 0x10000 is a listening socket.
        char flags[16] = {};
        if (std::sscanf(line.c_str(), "%*s %*s %*s %15s", flags) != 1) continue;
        if (line.size() > path.size() && line.ends_with(" " + path) && std::strtoul(flags, nullptr, 16) & 0x10000)
            return true;
    }
    return false;
}

std::string user_name(uid_t uid) {
    passwd pw{}, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return pw.pw_name;
    return "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
    group gr{}, *found = nullptr;
    char buf[4096];
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found) return gr.gr_name;
    return "gid " + std::to_string(gid);
}

// A live owner's socket that this user may not use: its permissions are the service's rule of who reaches the board.
[[noreturn]] void refused(const std::string &path, int err) {
    std::string me = user_name(geteuid());
    std::string whose = "its owner's user and group";
    std::string join;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        std::string group = group_name(st.st_gid);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        whose = "user " + user_name(st.st_uid) + " and the members of group " + group + " (mode " + mode + ")";
        // The packages' group: membership is how a user is given the board.
        if (group == "tavlo")
            join = "; to reach the board, join it: sudo usermod -aG tavlo " + me + ", then log in again";
    }
    std::string text =
        "the owner of the bus serves it on " + path + ", which refuses user " + me + " (permission denied)";
    CallError call{"connect", KORVAN_E_ACCESS, text, path + ": connect: " + errno_text(err)};
    throw Error(std::vector<CallError>{call}, text + ": the socket is for " + whose + join);
}

std::optional<Connected> greeted(int fd, const std::string &path) {
    try {
        local::Request hello{.op = local::Op::Hello, .version = local::kProtocolVersion};
        Connected c{fd, path, local::result_of<local::OwnerInfo>(exchange(fd, local::encode(hello), kGreetingMs))};
        if (!c.info.port.owner || c.info.port.owner->pid <= 0) throw local::ProtocolError("an owner without a pid");
        return c;
    } catch (const Broken &b) {
        ::close(fd);
        // Its server ended between our connect and its answer: as if it had never been there.
        return std::nullopt;
    } catch (const local::ProtocolError &e) {
        ::close(fd);
        throw Error(Fault::Failed, "the owner of the bus answered on " + path +
                                       " with what is no answer of this "
                                       "library's (" +
                                       e.what() + ")");
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// The owner on path: nullopt when nobody listens there.
std::optional<Connected> try_path(const std::string &path) {
    int fd = connect_to(path);
    if (fd >= 0) return greeted(fd, path);
    int err = -fd;
    if ((err == EACCES || err == EPERM) && listening(path)) refused(path, err);
    return std::nullopt;
}

// A folder whose sockets may carry this program's board: one that only root or this user can fill (a folder of
// /tmp that another user made first could hold an impostor), or the one TAVLO_SOCKET_DIR names.
bool trusted(const std::string &folder) {
    if (const char *only = std::getenv(local::kFolderVariable); only && *only) return true;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (folder == local::kServiceFolder) return true;  // made by systemd for the service's user under root's /run
    return (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

}  // namespace

std::optional<Connected> find(const std::string &name) {
    for (const std::string &folder : local::search_folders())
        if (trusted(folder))
            if (auto c = try_path(folder + "/" + name)) return c;
    return std::nullopt;
}

std::optional<Connected> find_owner(int32_t pid) {
    for (const std::string &folder : local::search_folders()) {
        if (!trusted(folder)) continue;
        DIR *dir = ::opendir(folder.c_str());
        if (!dir) continue;
        std::optional<Connected> found;
        while (dirent *e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (!name.ends_with(".sock")) continue;
            std::string path = folder + "/" + name;
            int fd = connect_to(path);
            if (fd < 0) continue;
            try {
                found = greeted(fd, path);
            } catch (const Error &) {
                found.reset();  // another owner's socket that answers wrongly is not the one looked for
            }
            if (found && found->info.port.owner->pid == pid) break;
            if (found) ::close(found->fd);
            found.reset();
        }
        ::closedir(dir);
        if (found) return found;
    }
    return std::nullopt;
}

std::string exchange(int fd, const std::string &message, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    auto wait = [&](short events) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) throw Broken{"no answer within " + std::to_string(timeout_ms / 1000) + " s"};
            pollfd p{fd, events, 0};
            int n = ::poll(&p, 1, int(left));
            if (n > 0) return;
            if (n < 0 && errno != EINTR) throw Broken{"poll: " + errno_text(errno)};
        }
    };
    std::string out = local::framed(message);
    for (size_t sent = 0; sent < out.size();) {
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            wait(POLLOUT);
        } else {
            throw Broken{"send: " + errno_text(errno)};
        }
    }
    // The reply: waited for first (it cannot be there before the owner has run the request), then read in as few
    // calls as it arrives in, header and message together.
    std::string in;
    size_t want = local::kHeaderSize;
    bool header = true;
    while (in.size() < want) {
        wait(POLLIN);
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) throw Broken{"the connection was closed"};
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw Broken{"recv: " + errno_text(errno)};
        }
        in.append(chunk, size_t(n));
        if (header && in.size() >= local::kHeaderSize) {
            uint32_t length = local::message_length(reinterpret_cast<const unsigned char *>(in.data()));
            if (length == 0 || length > local::kMaxMessage)
                throw Broken{"a reply of " + std::to_string(length) + " bytes, which is no reply"};
            want = local::kHeaderSize + length;
            header = false;
        }
    }
    // One request, one reply: anything after it is no answer of this protocol.
    if (in.size() > want) throw Broken{"bytes after the reply"};
    return in.substr(local::kHeaderSize);
}

}  // namespace tavlo::common::owner
