// tavlo-scpid's VXI-11 links, lock and waits: fuzzed sequences of calls (create_link, device_write, device_read,
// device_lock with and without waiting, device_unlock, the generic calls, device_enable_srq, device_docmd,
// destroy_link, device_abort, records that are no proper call, a connection closing, time passing) from three core
// connections and two abort connections of two hosts, against the server's own channel code and a private simulated
// bus. Each connection is the server's end of a socket pair made here (no network: only the abort channel's
// listener is bound, for the port create_link names); the event loop runs until it
// has nothing left to do after each call, and the waits' timers get a millisecond now and then.
//
// Checked after every call: each reply is a well-formed RPC reply to the connection's oldest unanswered call, in
// order (only a record that is no proper call may go unanswered); device_read gives at most requestSize bytes;
// device_abort acts only for a link of its own host; the device lock is held by a link that exists, or by
// nobody; every link holds one place. At the end, once every connection has closed: no link, place, lock or
// connection object is left.
#include "core_connection.h"
#include "server_impl.h"

#include "tavlo_common/board.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tavlo;
using namespace tavlo::vxi11;
using boost::asio::ip::tcp;

namespace {

constexpr size_t kCores = 3, kAborts = 2;
constexpr int kMaxSteps = 64;
constexpr int kMaxTimeSteps = 2;  // each a millisecond of the loop's time: waits of 1 ms end

// What the server logs is no business of the fuzzer's: its standard error goes (libFuzzer's -close_fd_mask=2;
// libFuzzer's own output and the sanitizers' reports still show).
std::vector<char *> arguments;

void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_vxi11_link: %s\n", what);
    std::abort();
}

// A call sent and not yet answered.
struct Pending {
    uint32_t xid;
    uint32_t procedure;
    bool proper;                 // a proper call: it must be answered
    unsigned long request = 0;   // device_read's requestSize
    unsigned long written = 0;   // device_write's data length
    std::optional<long> expect;  // device_abort's expected error (0 or 4)
};

struct ClientEnd {
    int fd = -1;
    boost::asio::ip::address address;
    std::deque<Pending> pending;
    RecordReader replies{2 * kMaxRecord};
};

const char *const kCommands[] = {
    "*IDN?",
    "POW:STAT ON,(@1)",
    "POW:STAT OFF,(@1:2)",
    "*RST",
    "ANAL:VOLT 1.5,(@2)",
    "ANAL:VOLT? (@1:3)",
    "SYST:ERR?",
    "*SRE 16",
    "*CLS",
    "OUTP:PROT:CLE",
    "ANAL:STAT ON,(@1)",
    "POW:STAT? (@1:2)",
    "*STB?",
    "*OPC?",
    "DIG:OUTP 5,(@1)",
};
const char *const kDevices[] = {"inst0", "INST0", "inst1", "", "gpib0,5"};
constexpr unsigned long kTimeouts[] = {0, 1, 50, 3600000};

class Run {
public:
    explicit Run(FuzzedDataProvider &in)
        : in_(in),
          instrument_(io_, 5, false),
          clients_(4, 3),
          impl_(std::make_shared<Server::Impl>(io_, instrument_, clients_, ServerOptions{})) {
        // create_link names the abort channel's port: its listener is bound (on loopback, nobody connects to it).
        impl_->abort.start(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        for (size_t i = 0; i < kCores; ++i)
            cores_[i].address = boost::asio::ip::make_address(i < 2 ? "127.0.0.1" : "127.0.0.2");
        for (size_t i = 0; i < kAborts; ++i)
            aborts_[i].address = boost::asio::ip::make_address(i ? "127.0.0.2" : "127.0.0.1");
    }

    void go() {
        for (int step = 0; step < kMaxSteps && in_.remaining_bytes() > 0; ++step) {
            one_call();
            pump();
            take_replies();
            invariants();
        }
        finish();
    }

private:
    // The loop until nothing is ready (no blocking: the waits' timers stay for later).
    void pump() {
        io_.restart();  // poll() stops the loop whenever it runs out of work
        for (int i = 0; i < 10000; ++i)
            if (io_.poll() == 0) return;
        check(false, "the event loop never settles");
    }

    void open(ClientEnd &end, bool core) {
        if (end.fd >= 0) return;
        int pair[2];
        check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0, "socketpair");
        std::string why;
        auto hold = clients_.take(end.address, 1, 0, why);
        if (!hold) {  // the address holds its connections already: as the listener refuses it
            close(pair[0]);
            close(pair[1]);
            return;
        }
        tcp::socket socket(io_);
        boost::system::error_code ec;
        socket.assign(tcp::v4(), pair[0], ec);
        check(!ec, "assign");
        end.fd = pair[1];
        end.pending.clear();
        end.replies = RecordReader(2 * kMaxRecord);
        auto before = impl_->connections;
        impl_->accepted(net::Accepted{std::move(socket), tcp::endpoint(end.address, 1024), std::move(*hold)}, core);
        for (const auto &c : impl_->connections)
            if (!before.count(c)) made_.push_back(c);
    }

    void shut(ClientEnd &end) {
        if (end.fd < 0) return;
        // A connection reads ahead at most 8 calls beyond the one in hand: one with that many waiting reads no
        // further (by design), so it sees its client go only when its wait ends.
        paused_ |= end.pending.size() > 8;
        close(end.fd);
        end.fd = -1;
        end.pending.clear();
    }

    // A lid: one the server gave, or any number.
    long lid() {
        if (!lids_.empty() && in_.ConsumeBool()) return lids_[in_.ConsumeIntegralInRange<size_t>(0, lids_.size() - 1)];
        return long(in_.ConsumeIntegral<uint32_t>() & 0x7fffffff);
    }
    unsigned long timeout() { return in_.PickValueInArray(kTimeouts); }
    long flags() { return long(in_.ConsumeIntegral<uint8_t>()); }

    template <class T> void send(ClientEnd &end, uint32_t program, uint32_t procedure, bool_t (*fn)(XDR *, T *),
                                 T &args, Pending extra = {}) {
        uint32_t xid = ++xid_;
        std::string record = call_message(xid, program, 1, procedure, xdr_proc(fn), &args);
        extra.xid = xid;
        extra.procedure = procedure;
        extra.proper = true;
        transmit(end, record, extra);
    }

    void transmit(ClientEnd &end, const std::string &record, const Pending &p) {
        ssize_t n = ::send(end.fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == ssize_t(record.size())) {
            end.pending.push_back(p);
            return;
        }
        // The socket's buffer is full (the server reads no further ahead): this client gives up.
        shut(end);
    }

    void one_call() {
        int what = in_.ConsumeIntegralInRange(0, 15);
        if (what == 14) {  // time passes
            if (time_steps_++ < kMaxTimeSteps) {
                io_.restart();
                io_.run_for(std::chrono::milliseconds(1));
            }
            return;
        }
        if (what == 13) return shut(cores_[in_.ConsumeIntegralInRange<size_t>(0, kCores - 1)]);
        if (what == 12 || what == 15) {
            size_t i = in_.ConsumeIntegralInRange<size_t>(0, kAborts - 1);
            ClientEnd &end = aborts_[i];
            open(end, false);
            if (end.fd < 0) return;
            if (what == 15) return odd_record(end, 0x0607B0);
            Device_Link l = lid();
            Pending p;
            auto it = impl_->links.find(l);
            auto owner = it == impl_->links.end() ? nullptr : it->second.lock();
            p.expect = owner && net::counted_address(owner->peer_endpoint().address()) == end.address ? 0 : 4;
            return send(end, DEVICE_ASYNC, device_abort, xdr_Device_Link, l, p);
        }
        ClientEnd &end = cores_[in_.ConsumeIntegralInRange<size_t>(0, kCores - 1)];
        open(end, true);
        if (end.fd < 0) return;
        switch (what) {
        case 0: {
            Create_LinkParms p{};
            p.clientId = in_.ConsumeIntegral<int32_t>();
            p.lockDevice = in_.ConsumeBool();
            p.lock_timeout = timeout();
            std::string device = in_.PickValueInArray(kDevices);
            p.device = device.data();
            return send(end, DEVICE_CORE, create_link, xdr_Create_LinkParms, p);
        }
        case 1: {
            Device_WriteParms p{};
            p.lid = lid();
            p.io_timeout = timeout();
            p.lock_timeout = timeout();
            p.flags = flags();
            std::string data;
            for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
                if (!data.empty()) data += in_.ConsumeBool() ? ";" : "\n";
                data += in_.ConsumeBool() ? std::string(in_.PickValueInArray(kCommands))
                                          : in_.ConsumeRandomLengthString(48);
            }
            if (in_.ConsumeBool()) data += "\n";
            p.data.data_len = u_int(data.size());
            p.data.data_val = data.data();
            Pending extra;
            extra.written = data.size();
            return send(end, DEVICE_CORE, device_write, xdr_Device_WriteParms, p, extra);
        }
        case 2: {
            Device_ReadParms p{};
            p.lid = lid();
            p.requestSize = in_.ConsumeIntegralInRange<unsigned long>(0, 64);
            p.io_timeout = timeout();
            p.lock_timeout = timeout();
            p.flags = flags();
            p.termChar = in_.ConsumeIntegral<char>();
            Pending extra;
            extra.request = p.requestSize;
            return send(end, DEVICE_CORE, device_read, xdr_Device_ReadParms, p, extra);
        }
        case 3: {
            Device_GenericParms p{};
            p.lid = lid();
            p.flags = flags();
            p.lock_timeout = timeout();
            p.io_timeout = timeout();
            static constexpr uint32_t kGeneric[] = {device_readstb, device_trigger, device_clear, device_remote,
                                                    device_local};
            return send(end, DEVICE_CORE, in_.PickValueInArray(kGeneric), xdr_Device_GenericParms, p);
        }
        case 4: {
            Device_LockParms p{};
            p.lid = lid();
            p.flags = flags();
            p.lock_timeout = timeout();
            return send(end, DEVICE_CORE, device_lock, xdr_Device_LockParms, p);
        }
        case 5:
        case 6: {
            Device_Link l = lid();
            return send(end, DEVICE_CORE, what == 5 ? device_unlock : destroy_link, xdr_Device_Link, l);
        }
        case 7: {
            Device_EnableSrqParms p{};
            p.lid = lid();
            p.enable = in_.ConsumeBool();
            std::string handle = in_.ConsumeRandomLengthString(40);
            p.handle.handle_len = u_int(handle.size());
            p.handle.handle_val = handle.data();
            return send(end, DEVICE_CORE, device_enable_srq, xdr_Device_EnableSrqParms, p);
        }
        case 8: {
            Device_DocmdParms p{};
            p.lid = lid();
            p.flags = flags();
            p.cmd = in_.ConsumeIntegral<int32_t>();
            std::string data = in_.ConsumeRandomLengthString(16);
            p.datasize = long(data.size());
            p.data_in.data_in_len = u_int(data.size());
            p.data_in.data_in_val = data.data();
            return send(end, DEVICE_CORE, device_docmd, xdr_Device_DocmdParms, p);
        }
        case 9: {  // destroy_intr_chan without a channel
            uint32_t xid = ++xid_;
            return transmit(end, call_message(xid, DEVICE_CORE, 1, destroy_intr_chan, xdr_void_proc(), nullptr),
                            Pending{xid, destroy_intr_chan, true});
        }
        default: return odd_record(end, DEVICE_CORE);
        }
    }

    // A record that is no proper call of the channel: another RPC version, credentials of another flavor,
    // another program, version or procedure, arguments cut or in excess, or bytes of any kind.
    void odd_record(ClientEnd &end, uint32_t program) {
        uint32_t xid = ++xid_;
        auto word = [](uint32_t w) {
            std::string out;
            for (int shift = 24; shift >= 0; shift -= 8) out += char(w >> shift);
            return out;
        };
        std::string message;
        switch (in_.ConsumeIntegralInRange(0, 3)) {
        case 0:  // a header of its own: RPC version, program, version, procedure, credential flavor as fuzzed
            message = word(xid) + word(0) + word(in_.ConsumeBool() ? 2 : in_.ConsumeIntegral<uint32_t>()) +
                      word(in_.ConsumeBool() ? program : in_.ConsumeIntegral<uint32_t>()) +
                      word(in_.ConsumeBool() ? 1 : in_.ConsumeIntegral<uint32_t>()) +
                      word(in_.ConsumeIntegralInRange<uint32_t>(0, 30)) +
                      word(in_.ConsumeBool() ? 0 : in_.ConsumeIntegralInRange<uint32_t>(0, 7)) + word(0) + word(0) +
                      word(0);
            break;
        case 1: {  // a proper header, the arguments cut short or followed by more
            Device_Link l = lid();
            message = call_message(xid, program, 1, in_.ConsumeIntegralInRange<uint32_t>(0, 30),
                                   xdr_proc(xdr_Device_Link), &l)
                          .substr(4);
            if (in_.ConsumeBool())
                message.resize(message.size() - in_.ConsumeIntegralInRange<size_t>(0, 4));
            else
                message += in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<size_t>(0, 8));
            break;
        }
        default: message = word(xid) + in_.ConsumeRandomLengthString(64);
        }
        transmit(end, frame(message), Pending{xid, 0, false});
    }

    // Every reply waiting at the clients' ends, each matched to its call.
    void take_replies() {
        for (auto &end : cores_) take_replies(end);
        for (auto &end : aborts_) take_replies(end);
    }

    void take_replies(ClientEnd &end) {
        if (end.fd < 0) return;
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(end.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return shut(end);  // closed by the server (a record it could not take)
            if (n < 0) break;
            check(end.replies.feed(std::string_view(buffer, size_t(n))), "a reply record beyond the limit");
        }
        while (auto record = end.replies.next()) {
            check(record->size() >= 12, "a reply shorter than its header");
            uint32_t xid;
            std::memcpy(&xid, record->data(), 4);
            xid = ntohl(xid);
            // The oldest call first: only a record that was no proper call may go without a reply.
            while (!end.pending.empty() && end.pending.front().xid != xid) {
                check(!end.pending.front().proper, "a call left without a reply");
                end.pending.pop_front();
            }
            check(!end.pending.empty(), "a reply to no call");
            Pending call = end.pending.front();
            end.pending.pop_front();
            if (call.proper) decode(*record, call);
        }
    }

    template <class T> bool decode_as(const std::string &record, bool_t (*fn)(XDR *, T *), T &result) {
        std::string bytes = record;
        XDR x;
        xdrmem_create(&x, bytes.data(), u_int(bytes.size()), XDR_DECODE);
        char verf[MAX_AUTH_BYTES];
        rpc_msg m{};
        m.acpted_rply.ar_verf.oa_base = verf;
        m.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
        m.acpted_rply.ar_results.proc = xdr_proc(fn);
        bool ok = xdr_replymsg(&x, &m) && m.rm_direction == REPLY && m.rm_reply.rp_stat == MSG_ACCEPTED &&
                  m.acpted_rply.ar_stat == SUCCESS && xdr_getpos(&x) == bytes.size();
        xdr_destroy(&x);
        return ok;
    }

    void decode(const std::string &record, const Pending &call) {
        switch (call.procedure) {
        case create_link: {
            Create_LinkResp r{};
            check(decode_as(record, xdr_Create_LinkResp, r), "create_link's reply");
            if (r.error == 0) {
                check(r.lid > 0 && r.lid <= 0x7fffffff, "a link number beyond 1 .. 2^31 - 1");
                lids_.push_back(r.lid);
            }
            return;
        }
        case device_write: {
            Device_WriteResp r{};
            check(decode_as(record, xdr_Device_WriteResp, r), "device_write's reply");
            check(r.error != 0 || r.size == call.written, "device_write took less than it was given");
            return;
        }
        case device_read: {
            Device_ReadResp r{};
            check(decode_as(record, xdr_Device_ReadResp, r), "device_read's reply");
            check(r.data.data_len <= call.request, "device_read gave more than requestSize");
            check(r.error != 0 || r.reason != 0, "device_read without a reason");
            xdr_free(xdr_proc(xdr_Device_ReadResp), &r);
            return;
        }
        case device_readstb: {
            Device_ReadStbResp r{};
            check(decode_as(record, xdr_Device_ReadStbResp, r), "device_readstb's reply");
            return;
        }
        case device_docmd: {
            Device_DocmdResp r{};
            check(decode_as(record, xdr_Device_DocmdResp, r), "device_docmd's reply");
            xdr_free(xdr_proc(xdr_Device_DocmdResp), &r);
            return;
        }
        default: {
            Device_Error r{};
            check(decode_as(record, xdr_Device_Error, r), "a Device_Error reply");
            if (call.expect) check(r.error == *call.expect, "device_abort for another host's link");
        }
        }
    }

    void invariants() {
        const server::DeviceLock &lock = instrument_.lock_state();
        check(!lock.held() || impl_->links.count(long(lock.holder())), "the lock held by a link that is gone");
        check(impl_->links.size() == impl_->places.size(), "a link without its place");
        check(clients_.places() == impl_->places.size(), "places held by no link");
    }

    void finish() {
        for (auto &end : cores_) shut(end);
        for (auto &end : aborts_) shut(end);
        pump();
        // Every other connection has seen its client go, even one whose call waits (for the lock, for a reply)
        // with calls read ahead behind it.
        check(paused_ || impl_->connections.empty(), "a connection that did not notice its client go");
        for (auto rest = impl_->connections; const auto &c : rest) c->close("fuzz run ends");
        impl_->abort.stop();
        pump();
        check(impl_->connections.empty(), "a connection left");
        check(impl_->links.empty() && impl_->places.empty(), "a link left");
        check(clients_.places() == 0, "a place left");
        check(!instrument_.lock_state().held(), "the lock left held");
        for (const auto &c : made_) check(c.expired(), "a connection object left (a cycle of shared pointers?)");
    }

    FuzzedDataProvider &in_;
    boost::asio::io_context io_;
    server::Instrument instrument_;
    net::Clients clients_;
    std::shared_ptr<Server::Impl> impl_;
    std::array<ClientEnd, kCores> cores_;
    std::array<ClientEnd, kAborts> aborts_;
    std::vector<std::weak_ptr<RpcConnection>> made_;
    std::vector<long> lids_;
    uint32_t xid_ = 0;
    int time_steps_ = 0;
    bool paused_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    arguments.assign(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    bool given = false;
    for (char *a : arguments) given |= std::strncmp(a, "-close_fd_mask=", 15) == 0;
    if (!given) arguments.insert(arguments.begin() + 1, quiet);
    arguments.push_back(nullptr);
    *argc = int(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A fresh bus and card each run, so an input replays the same way (but for the link numbers, drawn at random).
    common::open_adapter(std::string("sim:slot=5,analog=3,power=2,digital=4"));
    FuzzedDataProvider in(data, size);
    Run run(in);
    run.go();
    return 0;
}
