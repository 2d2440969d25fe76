// The tests' VXI-11 client and server process.
#include "vxi11_client.h"

#include <sys/prctl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace vxi11_test {

namespace {
// A call on a connection the server closed fails with EPIPE instead of ending the test without its report.
const bool ignore_sigpipe = (signal(SIGPIPE, SIG_IGN), true);
}  // namespace

namespace {

// Returns the integer that follows key in line, parsed with atoi. If key is absent or no digits
// follow, it returns 0, which the constructor's loop treats as "not seen yet". For example, "core
// channel on port 4321" with key "core channel on port " gives 4321.
int number_after(const std::string &line, const char *key) {
    size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + std::strlen(key));
}

}  // namespace

// Forks the server with its stderr sent into a pipe. The parent reads that log line by line until
// the raw and core ports appear, then hands the rest of the pipe to the drain thread. Both steps
// read log_, so the thread must not start before the ports are known.
ScpidProcess::ScpidProcess(std::vector<std::string> options) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
        // A test that dies (a broken pipe, an abort) takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The server's stderr becomes the pipe's write end, which is the log the parent parses.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // The child runs with this bus setting and without any TAVLO_SLOT inherited from the
        // test's environment.
        setenv("KORVAN_PORT", "sim:slot=5", 1);
        unsetenv("TAVLO_SLOT");
        std::vector<std::string> args = {TAVLO_SCPID_PROGRAM, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // If execv fails, the child exits and closes the pipe. The parent then reaches EOF before
        // seeing any port and throws.
        _exit(127);
    }
    // The parent must drop its own write end. Otherwise fgets would never see EOF after the child
    // exits, and the loop below could block forever.
    close(fds[1]);
    log_ = fdopen(fds[0], "r");
    bool vxi11 = true;  // the last of --vxi11 and --no-vxi11 counts
    // For example, {"--no-vxi11", "--vxi11"} ends with vxi11 == true.
    for (const std::string &o : options) vxi11 = o == "--vxi11" ? true : o == "--no-vxi11" ? false : vxi11;
    // Setting -1 (non-zero) makes the loop wait for raw_port only, and stops abort_port from being
    // parsed.
    if (!vxi11) core_port = abort_port = -1;
    char line[1024];
    // abort_port is taken only from lines read before both other ports are known. If its line
    // comes later, it stays 0.
    while ((!raw_port || !core_port) && fgets(line, sizeof line, log_)) {
        text_ += line;
        if (!raw_port) raw_port = number_after(line, "listening on 127.0.0.1:");
        if (!core_port) core_port = number_after(line, "core channel on port ");
        if (!abort_port) abort_port = number_after(line, "abort channel on port ");
    }
    if (!raw_port || !core_port) throw std::runtime_error("tavlo-scpid did not start: " + text_);
    // Keeps draining the pipe so the server never blocks writing to a full stderr. The mutex
    // guards text_ because log() reads it from the test's thread.
    drain_ = std::thread([this] {
        char rest[1024];
        while (fgets(rest, sizeof rest, log_)) {
            std::lock_guard<std::mutex> g(mutex_);
            text_ += rest;
        }
    });
}

ScpidProcess::~ScpidProcess() { stop(); }

// Can be called more than once: pid = -1 turns later calls into no-ops that return 0. The join
// comes after waitpid because the child's exit closes the pipe, which ends the drain thread's
// fgets loop. The value returned is the raw wait status.
int ScpidProcess::stop() {
    int status = 0;
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        pid = -1;
        drain_.join();
        fclose(log_);
    }
    return status;
}

std::string ScpidProcess::log() const {
    std::lock_guard<std::mutex> g(mutex_);
    return text_;
}

// The count also includes readdir's "." and ".." entries, so only differences between counts are
// meaningful. Returns 0 when the directory cannot be opened, for example after stop().
size_t ScpidProcess::descriptors() const {
    size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// Reads the file as "key value" pairs and skips the rest of each line. Returns -1 when no VmRSS
// line is read.
long ScpidProcess::rss_kib() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> value;
            break;
        }
        f.ignore(1 << 20, '\n');
    }
    return value;
}

// Binds only the source address. sin_port is still 0 at bind time, so the system picks the local
// port. The same struct is then reused as the destination, which is always the loopback address.
int connect_from(int port, const char *from) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from) {
        inet_pton(AF_INET, from, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    }
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// With from given, the socket is already connected and clnttcp_create uses it as it is. With
// RPC_ANYSOCK, libtirpc opens and connects its own socket and stores that descriptor in socket_.
// Both cases ask for program version 1.
Channel::Channel(int port, unsigned long program, int timeout_ms, const char *from) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socket_ = from ? connect_from(port, from) : RPC_ANYSOCK;
    if (from && socket_ < 0) throw std::runtime_error("connect");
    client_ = clnttcp_create(&a, program, 1, &socket_, 0, 0);
    if (!client_) throw std::runtime_error("clnttcp_create: " + std::string(clnt_spcreateerror("core")));
    if (from) clnt_control(client_, CLSET_FD_CLOSE, nullptr);  // the socket is the client's, as RPC_ANYSOCK's is
    // For example, 5000 ms gives {5, 0} and 1500 ms gives {1, 500000}.
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    clnt_control(client_, CLSET_TIMEOUT, reinterpret_cast<char *>(&t));
}

Channel::~Channel() {
    if (client_) clnt_destroy(client_);
}

// Sends create_link with clientId 42. A non-zero error marks the link destroyed, so the destructor
// sends no destroy_link for a link the server never created.
CoreLink::CoreLink(int core_port, const char *device, int timeout_ms, const char *from)
    : channel(core_port, DEVICE_CORE, timeout_ms, from) {
    Create_LinkParms p{};
    p.clientId = 42;
    p.device = const_cast<char *>(device);
    Create_LinkResp *r = create_link_1(&p, channel.client());
    if (!r) throw std::runtime_error("create_link: no answer");
    error = r->error, lid = r->lid, abort_port = r->abortPort, max_recv = r->maxRecvSize;
    destroyed = error != 0;
}

CoreLink::~CoreLink() {
    if (!destroyed) destroy();
}

// Returns the protocol's error code, -1 when no reply arrives, or -2 when the server reports fewer
// bytes taken than were sent. io_timeout is fixed at 1000.
long CoreLink::write(const std::string &data, long flags, unsigned long lock_timeout) {
    Device_WriteParms p{};
    p.lid = lid;
    p.io_timeout = 1000;
    p.lock_timeout = lock_timeout;
    p.flags = flags;
    p.data.data_len = u_int(data.size());
    p.data.data_val = const_cast<char *>(data.data());
    Device_WriteResp *r = device_write_1(&p, channel.client());
    if (!r) return -1;
    return r->error ? r->error : (r->size == data.size() ? 0 : -2);
}

// Returns error -1 when no reply arrives. The data is copied into out before xdr_free releases
// what decoding the reply allocated, so out never points into freed memory.
CoreLink::Read CoreLink::read(unsigned long request, unsigned long io_timeout, long flags, char term,
                              unsigned long lock_timeout) {
    Device_ReadParms p{};
    p.lid = lid;
    p.requestSize = request;
    p.io_timeout = io_timeout;
    p.lock_timeout = lock_timeout;
    p.flags = flags;
    p.termChar = term;
    Device_ReadResp *r = device_read_1(&p, channel.client());
    Read out;
    if (!r) {
        out.error = -1;
        return out;
    }
    out.error = r->error, out.reason = r->reason;
    // data_val may be null when the reply carries no bytes; "" with length 0 then gives an empty
    // string.
    out.data.assign(r->data.data_val ? r->data.data_val : "", r->data.data_len);
    xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_Device_ReadResp)), r);
    return out;
}

// Returns "" both on an error and for an empty reply, so the two cases cannot be told apart.
std::string CoreLink::query(const std::string &command) {
    if (write(command) != 0) return "";
    Read r = read();
    return r.error ? "" : r.data;
}

// device_readstb has its own reply type carrying stb; the other procedures share Device_Error. Any
// procedure other than readstb, trigger, clear or remote is sent as device_local.
long CoreLink::generic(int procedure, long flags, unsigned long lock_timeout, uint8_t *stb) {
    Device_GenericParms p{};
    p.lid = lid;
    p.flags = flags;
    p.lock_timeout = lock_timeout;
    p.io_timeout = 1000;
    if (procedure == device_readstb) {
        Device_ReadStbResp *r = device_readstb_1(&p, channel.client());
        if (!r) return -1;
        if (stb) *stb = r->stb;
        return r->error;
    }
    Device_Error *r = procedure == device_trigger  ? device_trigger_1(&p, channel.client())
                      : procedure == device_clear  ? device_clear_1(&p, channel.client())
                      : procedure == device_remote ? device_remote_1(&p, channel.client())
                                                   : device_local_1(&p, channel.client());
    return r ? r->error : -1;
}

long CoreLink::lock(long flags, unsigned long lock_timeout) {
    // The initializer's order (lid, flags, lock_timeout) follows the field order of
    // Device_LockParms.
    Device_LockParms p{lid, flags, lock_timeout};
    Device_Error *r = device_lock_1(&p, channel.client());
    return r ? r->error : -1;
}

long CoreLink::unlock() {
    Device_Link l = lid;
    Device_Error *r = device_unlock_1(&l, channel.client());
    return r ? r->error : -1;
}

// destroyed is set before the call, so the destructor does not send destroy_link again even if
// this call fails.
long CoreLink::destroy() {
    destroyed = true;
    Device_Link l = lid;
    Device_Error *r = destroy_link_1(&l, channel.client());
    return r ? r->error : -1;
}

// The 5 s receive timeout makes ask() throw instead of hanging when no reply arrives.
RawClient::RawClient(int port, const char *from) {
    fd_ = connect_from(port, from);
    if (fd_ < 0) throw std::runtime_error("connect");
    timeval t{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

RawClient::~RawClient() { close(fd_); }

void RawClient::send(const std::string &line) {
    std::string s = line + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error instead of a signal. A partial send
    // also throws.
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != ssize_t(s.size())) throw std::runtime_error("send");
}

// Returns the first complete line in buffer_ without its LF. Any bytes after that LF stay buffered
// for the next call. A closed connection or the receive timeout makes it throw.
std::string RawClient::ask(const std::string &line) {
    send(line);
    for (;;) {
        size_t lf = buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string out = buffer_.substr(0, lf);
            buffer_.erase(0, lf + 1);
            return out;
        }
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("raw connection closed");
        buffer_.append(chunk, size_t(n));
    }
}

}  // namespace vxi11_test
