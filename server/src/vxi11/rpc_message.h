// ONC RPC over TCP for the VXI-11 channels: record marking (RFC 5531 section 11)
// and the call and reply messages, encoded and decoded with libtirpc's XDR
// routines and the ones rpcgen makes from vxi11.x.
#pragma once

#include "vxi11.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::vxi11 {

// The generated routines as the XDR library's xdrproc_t (through a plain function pointer: a direct cast between
// the two function types draws -Wcast-function-type).
template <class T> xdrproc_t xdr_proc(bool_t (*fn)(XDR *, T *)) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn));
}

// xdr_void, which takes no arguments at all, as an xdrproc_t.
inline xdrproc_t xdr_void_proc() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)); }

// Reassembles records from a TCP byte stream: each fragment has a 4-byte header (bit 31: last fragment, the rest
// its length). A record longer than max_record makes the stream unusable (a client that sends one is closed).
class RecordReader {
public:
    explicit RecordReader(size_t max_record) : max_record_(max_record) {}

    // Takes bytes as they arrive; false when a record has grown beyond the limit.
    bool feed(std::string_view bytes);
    // The oldest complete record, if any.
    std::optional<std::string> next();
    // Bytes held that do not yet form a record, and complete records not taken.
    size_t buffered() const { return buffer_.size() + record_.size() + ready_bytes_; }
    // Complete records not taken (not their bytes: the connection reads ahead up to a number of calls).
    size_t records() const { return ready_count_; }

private:
    size_t max_record_;
    std::string buffer_;  // bytes not yet parsed (a header or fragment in part)
    std::string record_;  // fragments of the record being assembled
    std::string ready_;   // complete records, each as a 4-byte length and its bytes
    size_t ready_bytes_ = 0;
    size_t ready_count_ = 0;
    bool failed_ = false;
};

// One record as a single last fragment.
std::string frame(std::string_view message);

// A call message's header, decoded from a record; the arguments follow it.
class CallMessage {
public:
    // Decodes the header; ok() is false when the bytes are no call message. A call of an RPC version other
    // than 2 is ok() with only its xid and rpc_version() known (it gets the RPC_MISMATCH reply, nothing else).
    explicit CallMessage(std::string_view record);
    ~CallMessage();
    CallMessage(const CallMessage &) = delete;
    CallMessage &operator=(const CallMessage &) = delete;

    bool ok() const { return ok_; }
    uint32_t xid() const { return xid_; }
    uint32_t rpc_version() const { return rpcvers_; }
    uint32_t program() const { return prog_; }
    uint32_t version() const { return vers_; }
    uint32_t procedure() const { return proc_; }
    // The credentials' flavor (AUTH_NONE 0, AUTH_SYS 1, ...).
    uint32_t credential_flavor() const { return cred_flavor_; }
    // The 32-bit word at argument byte 4 * index, undecoded (a string's length as the client sent it, say); nullopt
    // beyond the record.
    std::optional<uint32_t> argument_word(size_t index) const;

    // Decodes the arguments into *out (zeroed first), which the caller frees with xdr_free; false when they do not
    // decode (GARBAGE_ARGS) or bytes are left over.
    template <class T> bool arguments(bool_t (*fn)(XDR *, T *), T *out) {
        return decode(xdr_proc(fn), out, sizeof *out);
    }
    // For a procedure without arguments: true when nothing follows the header.
    bool no_arguments() const { return header_ && xdr_getpos(&xdr_) == bytes_.size(); }

private:
    bool decode(xdrproc_t fn, void *out, size_t size);

    std::string bytes_;
    mutable XDR xdr_;
    bool ok_ = false;
    bool header_ = false;  // the whole header decoded (RPC version 2): the arguments follow at args_at_
    uint32_t xid_ = 0, rpcvers_ = 0, prog_ = 0, vers_ = 0, proc_ = 0, cred_flavor_ = 0;
    size_t args_at_ = 0;
};

// Replies, each framed as one record. A successful one carries the result that fn encodes.
std::string success_reply(uint32_t xid, xdrproc_t fn, const void *result);
template <class T> std::string success_reply(uint32_t xid, bool_t (*fn)(XDR *, T *), const T &result) {
    return success_reply(xid, xdr_proc(fn), &result);
}
// PROG_UNAVAIL, PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR; PROG_MISMATCH names the one version served (1..1).
std::string accept_error_reply(uint32_t xid, accept_stat status);
// MSG_DENIED with RPC_MISMATCH: only RPC version 2 is spoken.
std::string rpc_mismatch_reply(uint32_t xid);
// MSG_DENIED with AUTH_ERROR and why (AUTH_BADCRED: credentials of a flavor not taken).
std::string auth_error_reply(uint32_t xid, auth_stat why);

// The reply a call gets before any procedure of program version runs, in the order RFC 5531 checks: an RPC
// version other than 2 (RPC_MISMATCH), credentials other than AUTH_NONE and AUTH_SYS (AUTH_ERROR, AUTH_BADCRED),
// another program (PROG_UNAVAIL) or version (PROG_MISMATCH); nullopt when the call may go on. Call only when
// call.ok().
std::optional<std::string> refusal(const CallMessage &call, uint32_t program, uint32_t version);

// A call message with AUTH_NULL, framed as one record (the interrupt channel's device_intr_srq).
std::string call_message(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t fn, const void *args);

}  // namespace tavlo::vxi11
