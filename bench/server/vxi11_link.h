// A VXI-11 link of its own on the core channel for the benchmarks, a client as lean as bench::LineClient: the calls
// encoded with the XDR of the server's own interface file, one send and one reply record per call, no RPC library
// state shared between threads.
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
    explicit Vxi11Link(int port) : socket_(port) {
        Create_LinkParms p{};
        p.device = const_cast<char *>("inst0");
        std::string reply = call(encode(create_link, proc(xdr_Create_LinkParms), &p));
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
        w.flags = 0x08;  // END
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

    LineClient socket_;
    Device_Link lid_ = 0;
    std::string read_;
};

}  // namespace bench
