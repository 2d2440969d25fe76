// A VXI-11 link of its own on the core channel for the benchmarks and the soak, a client as lean as
// bench::LineClient: the calls encoded with the XDR of the server's own interface file, one send and one reply
// record per call, no RPC library state shared between threads.
#pragma once

#include "rpc_message.h"
#include "scpid_process.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace bench {

class Vxi11Link {
public:
    static constexpr long kFlagWaitLock = 0x01, kFlagEnd = 0x08;

    // A link to inst0 from the address from (nullptr: the system's choice); with lock, create_link takes the
    // device lock, waiting up to lock_timeout ms. Throws when create_link fails.
    explicit Vxi11Link(int port, const char *from = nullptr, bool lock = false, unsigned long lock_timeout = 0)
        : socket_(port, from) {
        // No reply within this long counts as a lost request, not a hang.
        timeval tv{30, 0};
        setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Create_LinkParms p{};
        p.device = const_cast<char *>("inst0");
        p.lockDevice = lock;
        p.lock_timeout = lock_timeout;
        std::string reply = accepted(call(encode(create_link, proc(xdr_Create_LinkParms), &p)));
        // xid, REPLY, MSG_ACCEPTED, AUTH_NULL verifier (2 words), SUCCESS, then error and lid.
        if (reply.size() < 32 || word(reply, 6) != 0) throw std::runtime_error("create_link");
        lid_ = Device_Link(word(reply, 7));
        Device_ReadParms r{};
        r.lid = lid_;
        r.requestSize = 1024;
        r.io_timeout = 5000;
        read_ = encode(device_read, proc(xdr_Device_ReadParms), &r);
    }
    ~Vxi11Link() {
        try {
            call(encode(destroy_link, proc(xdr_Device_Link), &lid_));
        } catch (const std::exception &) {
        }
    }
    Vxi11Link(const Vxi11Link &) = delete;
    Vxi11Link &operator=(const Vxi11Link &) = delete;

    // A device_write of data with END, encoded once: send it with call() as often as wanted.
    std::string encode_write(const std::string &data) const {
        Device_WriteParms w{};
        w.lid = lid_;
        w.io_timeout = 5000;
        w.flags = kFlagEnd;
        w.data.data_len = u_int(data.size());
        w.data.data_val = const_cast<char *>(data.data());
        return encode(device_write, proc(xdr_Device_WriteParms), &w);
    }
    const std::string &encoded_read() const { return read_; }

    // Sends a framed call (sent, when given, is called once it is sent), returns the reply record without its mark.
    std::string call(const std::string &framed, const std::function<void()> &sent = {}) {
        socket_.send(framed);
        if (sent) sent();
        std::string mark = socket_.bytes(4);
        return socket_.bytes(word(mark, 0) & 0x7fffffffu);
    }
    // The error of a device_write's or device_read's reply (its first result word).
    static uint32_t error_of(const std::string &reply) { return word(reply, 6); }
    // Ends the connection from another thread: a call waiting for its reply fails.
    void shut_down() { socket_.shut_down(); }

    // device_write with flags, waiting up to lock_timeout ms for the lock (with kFlagWaitLock); its error.
    long write(const std::string &data, long flags, unsigned long lock_timeout) {
        Device_WriteParms w{};
        w.lid = lid_;
        w.io_timeout = 10000;
        w.lock_timeout = lock_timeout;
        w.flags = flags;
        w.data.data_len = u_int(data.size());
        w.data.data_val = const_cast<char *>(data.data());
        return long(error_of(accepted(call(encode(device_write, proc(xdr_Device_WriteParms), &w)))));
    }
    // device_read of one reply into reply, with flags and lock_timeout as for write; its error.
    long read(std::string &reply, long flags, unsigned long lock_timeout) {
        Device_ReadParms r{};
        r.lid = lid_;
        r.requestSize = 4096;
        r.io_timeout = 10000;
        r.lock_timeout = lock_timeout;
        r.flags = flags;
        std::string record = accepted(call(encode(device_read, proc(xdr_Device_ReadParms), &r)));
        uint32_t size = word(record, 8);
        reply = record.size() >= 36 + size ? record.substr(36, size) : std::string();
        return long(error_of(record));
    }
    // One more link on the same connection (left to the connection's end); create_link's error.
    long another() {
        Create_LinkParms p{};
        p.device = const_cast<char *>("inst0");
        return long(error_of(accepted(call(encode(create_link, proc(xdr_Create_LinkParms), &p)))));
    }
    // The connection's socket, for a client that goes silent.
    int fd() const { return socket_.fd(); }

private:
    template <class T> static xdrproc_t proc(bool_t (*fn)(XDR *, T *)) { return tavlo::vxi11::xdr_proc(fn); }
    static uint32_t word(const std::string &s, size_t i) {
        uint32_t v = 0;
        if (s.size() >= 4 * (i + 1)) std::memcpy(&v, s.data() + 4 * i, 4);
        return ntohl(v);
    }
    static std::string encode(uint32_t procedure, xdrproc_t fn, void *args) {
        return tavlo::vxi11::call_message(1, DEVICE_CORE, DEVICE_CORE_VERSION, procedure, fn, args);
    }
    // reply, when the call was accepted (MSG_ACCEPTED and SUCCESS, a result follows); throws otherwise.
    static const std::string &accepted(const std::string &reply) {
        if (reply.size() < 28 || word(reply, 2) != 0 || word(reply, 5) != 0)
            throw std::runtime_error("VXI-11 call not accepted");
        return reply;
    }

    LineClient socket_;
    Device_Link lid_ = 0;
    std::string read_;
};

}  // namespace bench
