/*
 * Reads and writes whole text files with POSIX calls, turning each failure into
 * common::Error(Fault::Failed) with the path and errno's text. read_file_text treats a missing
 * file as no text rather than a fault. write_file_atomically writes into path + ".new", syncs it,
 * renames it over path and then syncs dir, so a reader finds either the old whole text or the new
 * one.
 */
#include "state/file_text.h"

#include "tavlo_common/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavlo::server {
namespace {

[[noreturn]] void failed(const std::string &text) { throw common::Error(common::Fault::Failed, text); }

std::string system_error(const std::string &what, const std::string &path) {
    return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// Gives nullopt only when the file does not exist; any other failure to open or read throws.
std::optional<std::string> read_file_text(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        failed(system_error("read", path));
    }
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, size_t(n));
    // Kept because close may change errno before the message is built.
    int read_errno = errno;
    ::close(fd);
    if (n < 0) {
        errno = read_errno;
        failed(system_error("read", path));
    }
    return text;
}

// dir must be the directory that holds path; the temporary file is created with mode 0600.
void write_file_atomically(const std::string &dir, const std::string &path, const std::string &text) {
    std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) failed(system_error("write", temp));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried, while a write of zero bytes counts as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            failed(system_error("write", temp));
        }
        done += size_t(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        failed(system_error("sync", temp));
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) failed(system_error("rename " + temp + " to", path));
    // The rename itself lasts only once the directory is synced.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || ::fsync(d) != 0) {
        if (d >= 0) ::close(d);
        failed(system_error("sync", dir));
    }
    ::close(d);
}

}  // namespace tavlo::server
