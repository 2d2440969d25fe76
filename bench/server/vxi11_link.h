// A blocking VXI-11 link on the core channel for the benchmarks and the soak: each call framed with the server's
// own XDR (rpc_message.h), one record sent and one reply record read.
#pragma once

#include "rpc_message.h"
#include "scpid_process.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

class Vxi11Link {
public:
    static constexpr long kFlagWaitLock = 0x01, kFlagEnd = 0x08;

    // A link to inst0 from the address from (nullptr: the system's choice); with lock, create_link takes the
    // device lock, waiting up to lock_timeout ms. error: create_link's.
    Vxi11Link(int core_port, const char *from = nullptr, bool lock = false, unsigned long lock_timeout = 0)
        : socket_(core_port, from) {
        // No reply within this long counts as a lost request, not a hang.
        timeval tv{30, 0};
        setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Create_LinkParms p{};
        p.device = const_cast<char *>("inst0");
        p.lockDevice = lock;
        p.lock_timeout = lock_timeout;
        std::string reply = call(create_link, tavlo::vxi11::xdr_proc(xdr_Create_LinkParms), &p);
        error = long(word(reply, 6));
        lid = Device_Link(word(reply, 7));
    }
    // One more link on the same connection (left to the connection's end); create_link's error.
    long another() {
        Create_LinkParms p{};
        p.device = const_cast<char *>("inst0");
        return long(word(call(create_link, tavlo::vxi11::xdr_proc(xdr_Create_LinkParms), &p), 6));
    }
    Vxi11Link(const Vxi11Link &) = delete;
    Vxi11Link &operator=(const Vxi11Link &) = delete;

    long error = 0;
    Device_Link lid = 0;

    // device_write; its error.
    long write(const std::string &data, long flags = kFlagEnd, unsigned long lock_timeout = 0) {
        Device_WriteParms w{};
        w.lid = lid;
        w.io_timeout = 10000;
        w.lock_timeout = lock_timeout;
        w.flags = flags;
        w.data.data_len = u_int(data.size());
        w.data.data_val = const_cast<char *>(data.data());
        return long(word(call(device_write, tavlo::vxi11::xdr_proc(xdr_Device_WriteParms), &w), 6));
    }
    // device_read of one reply: its error, and the data in reply.
    long read(std::string &reply, long flags = 0, unsigned long lock_timeout = 0) {
        Device_ReadParms r{};
        r.lid = lid;
        r.requestSize = 4096;
        r.io_timeout = 10000;
        r.lock_timeout = lock_timeout;
        r.flags = flags;
        std::string record = call(device_read, tavlo::vxi11::xdr_proc(xdr_Device_ReadParms), &r);
        uint32_t size = word(record, 8);
        reply = record.size() >= 36 + size ? record.substr(36, size) : std::string();
        return long(word(record, 6));
    }
    long destroy() { return long(word(call(destroy_link, tavlo::vxi11::xdr_proc(xdr_Device_Link), &lid), 6)); }

    // The connection's socket, for a client that goes silent or sends bytes of its own.
    int fd() const { return socket_.fd(); }

private:
    static uint32_t word(const std::string &s, size_t i) {
        uint32_t v = 0;
        if (s.size() < 4 * (i + 1)) throw std::runtime_error("short VXI-11 reply");
        std::memcpy(&v, s.data() + 4 * i, 4);
        return ntohl(v);
    }
    // The reply record of a call (without its mark); an RPC-level rejection or error throws.
    std::string call(uint32_t procedure, xdrproc_t fn, void *args) {
        socket_.send(tavlo::vxi11::call_message(++xid_, DEVICE_CORE, DEVICE_CORE_VERSION, procedure, fn, args));
        std::string mark = socket_.bytes(4);
        std::string record = socket_.bytes(word(mark, 0) & 0x7fffffffu);
        // xid, REPLY, MSG_ACCEPTED, the verifier (flavour, empty body), SUCCESS.
        if (word(record, 2) != 0 || word(record, 5) != 0) throw std::runtime_error("VXI-11 call not accepted");
        return record;
    }

    LineClient socket_;
    uint32_t xid_ = 0;
};

}  // namespace bench
