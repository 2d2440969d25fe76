// Starts tavlo-scpid on 127.0.0.1 and a free port for the benchmarks, and
// gives blocking line-oriented clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct ScpidProcess {
    pid_t pid = -1;
    int port = 0;
    int core_port = 0;  // the VXI-11 core channel's, unless --no-vxi11
    int http_port = 0;  // with --http among the options
    FILE *log = nullptr;

    // argv after the program: the options; the bus is a private simulated one unless korvan_port names another.
    explicit ScpidProcess(std::vector<std::string> options, std::string korvan_port = "sim:slot=5") {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            // A benchmark that dies takes its server with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            setenv("KORVAN_PORT", korvan_port.c_str(), 1);
            std::vector<std::string> args = {TAVLO_SCPID_PROGRAM, "--listen", "127.0.0.1:0"};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        log = fdopen(fds[0], "r");
        bool vxi11 = true;
        for (const auto &o : options) vxi11 = vxi11 && o != "--no-vxi11";
        char line[512];
        while ((!port || (vxi11 && !core_port)) && fgets(line, sizeof line, log)) {
            if (const char *p = std::strstr(line, "listening on 127.0.0.1:"))
                port = std::atoi(p + std::strlen("listening on 127.0.0.1:"));
            if (const char *p = std::strstr(line, "core channel on port "))
                core_port = std::atoi(p + std::strlen("core channel on port "));
        }
        if (!port) throw std::runtime_error("tavlo-scpid did not start");
        bool http = false;
        for (const std::string &o : options) http = http || o == "--http";
        while (http && fgets(line, sizeof line, log)) {
            if (const char *p = std::strstr(line, "web page on http://127.0.0.1:")) {
                http_port = std::atoi(p + std::strlen("web page on http://127.0.0.1:"));
                break;
            }
        }
        if (http && !http_port) throw std::runtime_error("tavlo-scpid's web page did not start");
        // The per-connection log lines must not fill the pipe and block it.
        // BENCH_SCPID_LOG=FILE keeps them, to see what the server said.
        drain = std::thread([this] {
            const char *keep = std::getenv("BENCH_SCPID_LOG");
            FILE *kept = keep ? std::fopen(keep, "a") : nullptr;
            char rest[512];
            while (fgets(rest, sizeof rest, log))
                if (kept) std::fputs(rest, kept);
            if (kept) std::fclose(kept);
        });
    }
    ~ScpidProcess() {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        drain.join();
        fclose(log);
    }
    int status = 0;
    std::thread drain;
    // The server's CPU time so far (user and system), in seconds.
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t at = stat.rfind(')');
        if (at == std::string::npos) return 0;
        std::vector<std::string> fields;
        std::string field;
        for (char c : stat.substr(at + 2)) {
            if (c == ' ') fields.push_back(field), field.clear();
            else field += c;
        }
        // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        if (fields.size() < 13) return 0;
        return double(std::stol(fields[11]) + std::stol(fields[12])) / double(sysconf(_SC_CLK_TCK));
    }
    // Resident size in KiB.
    long rss_kib() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        long value = 0;
        while (f >> key) {
            if (key == "VmRSS:") {
                f >> value;
                return value;
            }
            f.ignore(1 << 20, '\n');
        }
        return -1;
    }
};

// A TCP connection to 127.0.0.1:port from the address from (nullptr: the system's choice; any of 127.0.0.0/8
// reaches the server, as another host would); -1 when it cannot be made.
inline int connect_loopback(int port, const char *from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, from, &own.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A blocking client: sends a request and reads reply lines.
class LineClient {
public:
    // from: the client's own address, as for connect_loopback.
    explicit LineClient(int port, const char *from = nullptr) {
        fd_ = connect_loopback(port, from);
        if (fd_ < 0) throw std::runtime_error(std::string("connect") + (from ? std::string(" from ") + from : ""));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LineClient() { close(fd_); }
    LineClient(const LineClient &) = delete;
    // Ends the connection from another thread: a read waiting on it fails.
    void shut_down() { shutdown(fd_, SHUT_RDWR); }
    LineClient &operator=(const LineClient &) = delete;

    void send(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            done += size_t(n);
        }
    }
    // One line without its LF.
    std::string line() {
        for (;;) {
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string out = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return out;
            }
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("connection closed");
            buffer_.append(chunk, size_t(n));
        }
    }

    // The socket, for a sender that frames its own bytes.
    int fd() const { return fd_; }

    // Exactly n bytes.
    std::string bytes(size_t n) {
        while (buffer_.size() < n) {
            char chunk[4096];
            ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) throw std::runtime_error("connection closed");
            buffer_.append(chunk, size_t(got));
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

private:
    int fd_;
    std::string buffer_;
};

}  // namespace bench
