// The local socket's file: where this server publishes it (local_place.h's rule), the folder made if need be, a
// file a killed server left behind replaced, the permissions that decide who may use it, and its removal at the
// end.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tavlo::local {

// The group whose members may use the socket (the packages create it); without it, the server's own group.
inline constexpr const char *kGroup = "tavlo";

class SocketFile {
public:
    // The file for the bus a KORVAN_PORT text names; nullopt for a private simulated bus (nobody else can reach
    // it). The folder: TAVLO_SOCKET_DIR when set; the service's (/run/tavlo-scpid) when this process may write
    // there; else the user's own (made, mode 0755).
    static std::optional<SocketFile> for_port(const char *port_text);

    const std::string &path() const { return path_; }
    // Before the bind: the folder exists and no other server listens on the path (a file left behind by a killed
    // one is removed). Throws boost::system::system_error.
    void prepare() const;
    // After the bind: mode 0660, group tavlo where it exists and this process may give it; the file's identity
    // kept for remove(). Returns "mode 0660, group tavlo".
    std::string publish();
    // Removes the file, if it is still the one this server published.
    void remove() const;

private:
    explicit SocketFile(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}

    std::string folder_, path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace tavlo::local
