// Record marking and RPC messages for the VXI-11 channels.
#include "rpc_message.h"

#include <arpa/inet.h>

#include <cstring>

namespace tavlo::vxi11 {

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

uint32_t read_u32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

void put_u32(std::string &out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char *>(&v), 4);
}

// fn's encoding of msg into out after room for the mark; false when it does not fit.
bool encode_into(std::string &out, xdrproc_t fn, void *msg) {
    XDR x;
    xdrmem_create(&x, out.data() + 4, u_int(out.size() - 4), XDR_ENCODE);
    bool done = fn(&x, msg, 0);
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (done) out.resize(4 + used);
    return done;
}

// fn's encoding of msg, framed: most messages are small and fit at the first try; the rest are measured first.
std::string encode(xdrproc_t fn, void *msg) {
    std::string out(256, '\0');
    if (!encode_into(out, fn, msg)) {
        out.assign(4 + xdr_sizeof(fn, msg), '\0');
        if (!encode_into(out, fn, msg)) return {};
    }
    u_int used = u_int(out.size() - 4);
    uint32_t mark = htonl(kLastFragment | used);
    std::memcpy(out.data(), &mark, 4);
    return out;
}

rpc_msg reply_header(uint32_t xid) {
    rpc_msg m{};
    m.rm_xid = xid;
    m.rm_direction = REPLY;
    return m;
}

}  // namespace

namespace {

// An emptied buffer gives its memory back once it held a large record: many connections would otherwise each keep
// the room of the largest record they were ever sent.
void release_if_large(std::string &buffer) {
    if (buffer.empty() && buffer.capacity() > 64 * 1024) std::string().swap(buffer);
}

}  // namespace

bool RecordReader::feed(std::string_view bytes) {
    if (failed_) return false;
    buffer_.append(bytes);
    size_t at = 0;
    while (buffer_.size() - at >= 4) {
        uint32_t mark = read_u32(buffer_.data() + at);
        size_t length = mark & ~kLastFragment;
        if (record_.size() + length > max_record_) {
            failed_ = true;
            buffer_.clear();
            record_.clear();
            return false;
        }
        if (buffer_.size() - at - 4 < length) break;
        record_.append(buffer_, at + 4, length);
        at += 4 + length;
        if (mark & kLastFragment) {
            put_u32(ready_, uint32_t(record_.size()));
            ready_ += record_;
            ready_bytes_ += record_.size() + 4;
            ++ready_count_;
            record_.clear();
            release_if_large(record_);
        }
    }
    buffer_.erase(0, at);
    release_if_large(buffer_);
    return true;
}

std::optional<std::string> RecordReader::next() {
    if (ready_.empty()) return std::nullopt;
    size_t length = read_u32(ready_.data());
    std::string record = ready_.substr(4, length);
    ready_.erase(0, 4 + length);
    ready_bytes_ -= 4 + length;
    --ready_count_;
    release_if_large(ready_);
    return record;
}

std::string frame(std::string_view message) {
    std::string out;
    put_u32(out, kLastFragment | uint32_t(message.size()));
    out.append(message);
    return out;
}

CallMessage::CallMessage(std::string_view record) : bytes_(record) {
    xdrmem_create(&xdr_, bytes_.data(), u_int(bytes_.size()), XDR_DECODE);
    // xid, direction and RPC version first: libtirpc's xdr_callmsg refuses a version other than 2 outright, where
    // RFC 5531 asks for an RPC_MISMATCH reply to it.
    if (bytes_.size() >= 12 && read_u32(bytes_.data() + 4) == CALL && read_u32(bytes_.data() + 8) != RPC_MSG_VERSION) {
        ok_ = true;
        xid_ = read_u32(bytes_.data());
        rpcvers_ = read_u32(bytes_.data() + 8);
        return;
    }
    // The credentials and verifier land in buffers of their own: nothing is allocated for them.
    char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
    rpc_msg m{};
    m.rm_call.cb_cred.oa_base = cred;
    m.rm_call.cb_verf.oa_base = verf;
    if (!xdr_callmsg(&xdr_, &m) || m.rm_direction != CALL) return;
    ok_ = header_ = true;
    xid_ = uint32_t(m.rm_xid);
    rpcvers_ = uint32_t(m.rm_call.cb_rpcvers);
    prog_ = uint32_t(m.rm_call.cb_prog);
    vers_ = uint32_t(m.rm_call.cb_vers);
    proc_ = uint32_t(m.rm_call.cb_proc);
    cred_flavor_ = uint32_t(m.rm_call.cb_cred.oa_flavor);
    args_at_ = xdr_getpos(&xdr_);
}

std::optional<uint32_t> CallMessage::argument_word(size_t index) const {
    if (!header_ || index > bytes_.size() / 4 || args_at_ + 4 * index + 4 > bytes_.size()) return std::nullopt;
    return read_u32(bytes_.data() + args_at_ + 4 * index);
}

CallMessage::~CallMessage() { xdr_destroy(&xdr_); }

bool CallMessage::decode(xdrproc_t fn, void *out, size_t size) {
    std::memset(out, 0, size);
    if (!header_) return false;
    bool done = fn(&xdr_, out, 0);
    if (!done || xdr_getpos(&xdr_) != bytes_.size()) {
        xdr_free(fn, out);
        std::memset(out, 0, size);
        return false;
    }
    return true;
}

std::string success_reply(uint32_t xid, xdrproc_t fn, const void *result) {
    rpc_msg m = reply_header(xid);
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_verf = _null_auth;
    m.acpted_rply.ar_stat = SUCCESS;
    m.acpted_rply.ar_results.where = static_cast<caddr_t>(const_cast<void *>(result));
    m.acpted_rply.ar_results.proc = fn;
    return encode(xdr_proc(xdr_replymsg), &m);
}

std::string accept_error_reply(uint32_t xid, accept_stat status) {
    rpc_msg m = reply_header(xid);
    m.rm_reply.rp_stat = MSG_ACCEPTED;
    m.acpted_rply.ar_verf = _null_auth;
    m.acpted_rply.ar_stat = status;
    m.acpted_rply.ar_vers.low = 1;
    m.acpted_rply.ar_vers.high = 1;
    return encode(xdr_proc(xdr_replymsg), &m);
}

std::string rpc_mismatch_reply(uint32_t xid) {
    rpc_msg m = reply_header(xid);
    m.rm_reply.rp_stat = MSG_DENIED;
    m.rjcted_rply.rj_stat = RPC_MISMATCH;
    m.rjcted_rply.rj_vers.low = 2;
    m.rjcted_rply.rj_vers.high = 2;
    return encode(xdr_proc(xdr_replymsg), &m);
}

std::string auth_error_reply(uint32_t xid, auth_stat why) {
    rpc_msg m = reply_header(xid);
    m.rm_reply.rp_stat = MSG_DENIED;
    m.rjcted_rply.rj_stat = AUTH_ERROR;
    m.rjcted_rply.rj_why = why;
    return encode(xdr_proc(xdr_replymsg), &m);
}

std::optional<std::string> refusal(const CallMessage &call, uint32_t program, uint32_t version) {
    uint32_t xid = call.xid();
    if (call.rpc_version() != RPC_MSG_VERSION) return rpc_mismatch_reply(xid);
    // Nothing runs for credentials the server does not take: neither AUTH_DH nor RPCSEC_GSS is checked here, so
    // a call that carries them must not act as if they had been.
    if (call.credential_flavor() != AUTH_NONE && call.credential_flavor() != AUTH_SYS)
        return auth_error_reply(xid, AUTH_BADCRED);
    if (call.program() != program) return accept_error_reply(xid, PROG_UNAVAIL);
    if (call.version() != version) return accept_error_reply(xid, PROG_MISMATCH);
    return std::nullopt;
}

std::string call_message(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t fn, const void *args) {
    rpc_msg m{};
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = 2;
    m.rm_call.cb_prog = prog;
    m.rm_call.cb_vers = vers;
    m.rm_call.cb_proc = proc;
    m.rm_call.cb_cred = _null_auth;
    m.rm_call.cb_verf = _null_auth;
    // The header, then the arguments, as one message.
    std::string header = encode(xdr_proc(xdr_callmsg), &m);
    std::string body = encode(fn, const_cast<void *>(args));
    if (header.size() < 4 || body.size() < 4) return {};
    return frame(header.substr(4) + body.substr(4));
}

}  // namespace tavlo::vxi11
