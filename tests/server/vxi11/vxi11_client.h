// The tests' own VXI-11 client: tavlo-scpid started on 127.0.0.1 and free ports, and the core and abort channels
// through libtirpc with the client stubs rpcgen makes from the server's vxi11.x.
#pragma once

#include "vxi11.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxi11_test {

// tavlo-scpid on a private simulated bus (slot 5), --listen 127.0.0.1:0 plus options; stopped with SIGTERM.
class ScpidProcess {
public:
    explicit ScpidProcess(std::vector<std::string> options = {});
    ~ScpidProcess();
    ScpidProcess(const ScpidProcess &) = delete;
    ScpidProcess &operator=(const ScpidProcess &) = delete;

    int raw_port = 0, core_port = 0, abort_port = 0;
    pid_t pid = -1;
    // Open descriptors and resident KiB of the server.
    size_t descriptors() const;
    long rss_kib() const;
    // SIGTERM and the exit status.
    int stop();
    // The log so far.
    std::string log() const;

private:
    FILE *log_ = nullptr;
    std::thread drain_;
    mutable std::string text_;
    mutable std::mutex mutex_;
};

// A connection to a channel (CLIENT of libtirpc), each call with timeout_ms; from: the client's address (any of
// 127.0.0.0/8 reaches the server on 127.0.0.1, as another host would), nullptr: the system's choice.
class Channel {
public:
    Channel(int port, unsigned long program, int timeout_ms = 5000, const char *from = nullptr);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    CLIENT *client() const { return client_; }
    int socket() const { return socket_; }

private:
    CLIENT *client_ = nullptr;
    int socket_ = -1;
};

// A link on the core channel with its calls; each returns the protocol's error code.
struct CoreLink {
    explicit CoreLink(int core_port, const char *device = "inst0", int timeout_ms = 5000, const char *from = nullptr);
    ~CoreLink();

    Channel channel;
    long error = 0;  // create_link's
    long lid = 0;
    unsigned short abort_port = 0;
    unsigned long max_recv = 0;

    long write(const std::string &data, long flags = 0x08, unsigned long lock_timeout = 0);
    struct Read {
        long error = 0, reason = 0;
        std::string data;
    };
    Read read(unsigned long request = 1024, unsigned long io_timeout = 1000, long flags = 0, char term = 0,
              unsigned long lock_timeout = 0);
    // write then read one reply, "" on any error.
    std::string query(const std::string &command);
    long generic(int procedure, long flags = 0, unsigned long lock_timeout = 0, uint8_t *stb = nullptr);
    long lock(long flags = 0, unsigned long lock_timeout = 0);
    long unlock();
    long destroy();
    bool destroyed = false;
};

// A plain TCP connection to port from the address from (nullptr: the system's choice); -1 when refused.
int connect_from(int port, const char *from);

// A blocking raw SCPI client on the server's raw port.
class RawClient {
public:
    explicit RawClient(int port, const char *from = nullptr);
    ~RawClient();
    std::string ask(const std::string &line);  // sends line + LF, returns one reply line
    void send(const std::string &line);

private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace vxi11_test
