// tavlo-scpid's VXI-11 channels from the tests' own RPC client (libtirpc and the stubs rpcgen makes from vxi11.x):
// links, messages, status, locking, abort, service requests, limits. Error codes and flags are the protocol's
// numbers, written out.
#include "vxi11_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <utility>
#include <thread>

using namespace vxi11_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kWaitLock = 0x01, kEnd = 0x08, kTermCharSet = 0x80;
constexpr long kReasonRequestCount = 1, kReasonChr = 2, kReasonEnd = 4;
const std::string kIdn = "TAVLO,4711001,0,1.05\n";

long another_link(CoreLink &on, long *lid = nullptr);
bool logged(const ScpidProcess &server, const std::string &text);

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

class Vxi11 : public ::testing::Test {
protected:
    // The server must end cleanly (exit status 0 after SIGTERM; in a sanitizer build, no report).
    void TearDown() override {
        EXPECT_EQ(server.stop(), 0) << server.log();
        EXPECT_EQ(server.log().find("runtime error"), std::string::npos) << server.log();
    }
    ScpidProcess server;
};

TEST_F(Vxi11, CreateLinkAnswersForInst0Only) {
    CoreLink link(server.core_port);
    EXPECT_EQ(link.error, 0);
    EXPECT_GT(link.lid, 0);
    EXPECT_EQ(link.abort_port, server.abort_port);
    EXPECT_EQ(link.max_recv, 65536u);
    for (const char *other : {"inst1", "gpib0,5", "", "hislip0"}) {
        CoreLink wrong(server.core_port, other);
        EXPECT_EQ(wrong.error, 3) << other;  // device not accessible
    }
    CoreLink upper(server.core_port, "INST0");
    EXPECT_EQ(upper.error, 0);
}

TEST_F(Vxi11, QueryWithEnd) {
    CoreLink link(server.core_port);
    EXPECT_EQ(link.write("*IDN?\n"), 0);
    auto r = link.read();
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.data, kIdn);
    EXPECT_EQ(r.reason, kReasonEnd);
    // END without a line end ends the command too.
    EXPECT_EQ(link.query("*IDN?"), kIdn);
}

TEST_F(Vxi11, CommandWithoutEndWaitsForTheRest) {
    CoreLink link(server.core_port);
    EXPECT_EQ(link.write("*ID", 0), 0);
    EXPECT_EQ(link.read(1024, 50).error, 15);  // nothing yet: io timeout
    EXPECT_EQ(link.write("N?", kEnd), 0);
    EXPECT_EQ(link.read().data, kIdn);
}

TEST_F(Vxi11, ReadInPiecesOfRequestSizeAndAtTheTermChar) {
    CoreLink link(server.core_port);
    ASSERT_EQ(link.write("*IDN?"), 0);
    std::string got;
    std::vector<long> reasons;
    for (int i = 0; i < 10 && got.size() < kIdn.size(); ++i) {
        auto r = link.read(8);
        ASSERT_EQ(r.error, 0);
        got += r.data;
        reasons.push_back(r.reason);
    }
    EXPECT_EQ(got, kIdn);
    // 21 bytes in pieces of 8: two full pieces, then the last five with END.
    EXPECT_EQ(reasons, (std::vector<long>{kReasonRequestCount, kReasonRequestCount, kReasonEnd}));

    ASSERT_EQ(link.write("*IDN?"), 0);
    auto r = link.read(1024, 1000, kTermCharSet, ',');
    EXPECT_EQ(r.data, "TAVLO,");
    EXPECT_EQ(r.reason, kReasonChr);
    r = link.read(1024, 1000, kTermCharSet, '\n');
    EXPECT_EQ(r.data, "4711001,0,1.05\n");
    EXPECT_EQ(r.reason, kReasonChr | kReasonEnd);
}

TEST_F(Vxi11, ReadWithNothingPendingTimesOutAfterIoTimeout) {
    CoreLink link(server.core_port);
    auto t0 = Clock::now();
    auto r = link.read(1024, 300);
    EXPECT_EQ(r.error, 15);
    EXPECT_GE(ms_since(t0), 290);
    EXPECT_EQ(link.read(1024, 0).error, 15);
}

TEST_F(Vxi11, WriteLongerThanMaxRecvSizeFailsWithError5AndRunsNothing) {
    CoreLink link(server.core_port);
    std::string command = "ANAL:VOLT 1.5,(@1)" + std::string(70000, ' ') + "\n";
    EXPECT_EQ(link.write(command), 5);
    EXPECT_EQ(link.write(std::string(65537, 'x')), 5);
    EXPECT_EQ(link.query("ANAL:VOLT? (@1)"), "0.00\n");
    EXPECT_EQ(link.query("SYST:ERR?"), "0,\"No error\"\n");
    // Exactly maxRecvSize is taken.
    EXPECT_EQ(link.write("ANAL:VOLT 1.5,(@1)" + std::string(65536 - 18, ' ')), 0);
    EXPECT_EQ(link.query("ANAL:VOLT? (@1)"), "1.50\n");
}

TEST_F(Vxi11, EachLinkIsASessionOfItsOwn) {
    CoreLink a(server.core_port), b(server.core_port);
    EXPECT_NE(a.lid, b.lid);
    EXPECT_EQ(a.write("BOGUS"), 0);
    EXPECT_EQ(b.query("SYST:ERR:COUN?"), "0\n");
    EXPECT_EQ(a.query("SYST:ERR?"), "-113,\"Undefined header;BOGUS\"\n");
    // A setting made on one link shows on the other: the same board.
    EXPECT_EQ(a.write("ANAL:VOLT 2,(@3)"), 0);
    EXPECT_EQ(b.query("ANAL:VOLT? (@3)"), "2.00\n");
}

TEST_F(Vxi11, ReadStbClearTriggerRemoteLocal) {
    CoreLink link(server.core_port);
    uint8_t stb = 0xff;
    EXPECT_EQ(link.generic(device_readstb, 0, 0, &stb), 0);
    EXPECT_EQ(stb, 0);
    ASSERT_EQ(link.write("BOGUS;*IDN?"), 0);  // an error in the queue (bit 2)
    ASSERT_EQ(link.write("*SRE 4"), 0);
    EXPECT_EQ(link.generic(device_readstb, 0, 0, &stb), 0);
    EXPECT_EQ(stb, 0x04 | 0x40);
    ASSERT_EQ(link.write("*IDN?"), 0);  // a reply waiting: message available (bit 4)
    EXPECT_EQ(link.generic(device_readstb, 0, 0, &stb), 0);
    EXPECT_EQ(stb, 0x04 | 0x10 | 0x40);
    // device_clear: replies, input and errors gone; the enable register stays.
    ASSERT_EQ(link.write("*ID", 0), 0);
    EXPECT_EQ(link.generic(device_clear), 0);
    EXPECT_EQ(link.generic(device_readstb, 0, 0, &stb), 0);
    EXPECT_EQ(stb, 0);
    EXPECT_EQ(link.read(1024, 50).error, 15);
    EXPECT_EQ(link.query("*SRE?;SYST:ERR:COUN?"), "4;0\n");  // the half command was dropped too
    EXPECT_EQ(link.generic(device_trigger), 0);
    EXPECT_EQ(link.generic(device_remote), 0);
    EXPECT_EQ(link.generic(device_local), 0);
    EXPECT_EQ(link.query("SYST:ERR?"), "0,\"No error\"\n");
}

TEST_F(Vxi11, UnknownLinkIsError4) {
    CoreLink link(server.core_port);
    long lid = link.lid;
    EXPECT_EQ(link.destroy(), 0);
    link.lid = lid;
    EXPECT_EQ(link.write("*IDN?"), 4);
    EXPECT_EQ(link.read().error, 4);
    EXPECT_EQ(link.generic(device_clear), 4);
    EXPECT_EQ(link.lock(), 4);
    EXPECT_EQ(link.destroy(), 4);
}

TEST_F(Vxi11, LockKeepsOtherLinksAndRawWritesOut) {
    CoreLink holder(server.core_port), other(server.core_port);
    RawClient raw(server.raw_port);
    EXPECT_EQ(holder.unlock(), 12);  // no lock held by this link
    ASSERT_EQ(holder.lock(), 0);
    // Without waitlock another link is refused at once; with it, after its lock_timeout.
    auto t0 = Clock::now();
    EXPECT_EQ(other.write("ANAL:VOLT 1,(@2)"), 11);
    EXPECT_LT(ms_since(t0), 200);
    t0 = Clock::now();
    EXPECT_EQ(other.write("ANAL:VOLT 1,(@2)", kEnd | kWaitLock, 300), 11);
    EXPECT_GE(ms_since(t0), 290);
    EXPECT_EQ(other.read(1024, 100, kWaitLock, 0, 100).error, 11);
    EXPECT_EQ(other.lock(kWaitLock, 100), 11);
    EXPECT_EQ(other.generic(device_clear), 11);
    // Raw SCPI: settings refused with an error naming the holder, queries answered.
    raw.send("ANAL:VOLT 3,(@2)");
    EXPECT_EQ(raw.ask("ANAL:VOLT? (@2)"), "0.00");
    EXPECT_EQ(raw.ask("SYST:ERR?"), "-203,\"Command protected;the board is locked by the VXI-11 client at 127.0.0.1\"");
    // The holder itself goes on.
    EXPECT_EQ(holder.write("ANAL:VOLT 4,(@2)"), 0);
    EXPECT_EQ(holder.query("ANAL:VOLT? (@2)"), "4.00\n");
    EXPECT_EQ(other.unlock(), 12);
    // A link waiting for the lock gets it as soon as the holder unlocks.
    auto waiting = std::async(std::launch::async, [&] { return other.lock(kWaitLock, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t0 = Clock::now();
    EXPECT_EQ(holder.unlock(), 0);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(holder.write("ANAL:VOLT 5,(@2)"), 11);
    EXPECT_EQ(other.unlock(), 0);
    raw.send("ANAL:VOLT 3,(@2)");
    EXPECT_EQ(raw.ask("ANAL:VOLT? (@2);:SYST:ERR?"), "3.00;0,\"No error\"");
}

TEST_F(Vxi11, LockEndsWithDestroyLinkAndWithTheConnection) {
    CoreLink other(server.core_port);
    {
        CoreLink holder(server.core_port);
        ASSERT_EQ(holder.lock(), 0);
        EXPECT_EQ(other.lock(), 11);
        EXPECT_EQ(holder.destroy(), 0);
    }
    EXPECT_EQ(other.lock(), 0);
    EXPECT_EQ(other.unlock(), 0);
    auto holder = std::make_unique<CoreLink>(server.core_port);
    ASSERT_EQ(holder->lock(), 0);
    // The client goes without destroy_link: its connection closes.
    holder->destroyed = true;
    holder.reset();
    EXPECT_EQ(other.lock(kWaitLock, 3000), 0);
}

TEST_F(Vxi11, CreateLinkWithLockDevice) {
    CoreLink holder(server.core_port);
    ASSERT_EQ(holder.lock(), 0);
    Channel c(server.core_port, DEVICE_CORE);
    Create_LinkParms p{};
    p.lockDevice = 1;
    p.lock_timeout = 200;
    p.device = const_cast<char *>("inst0");
    Create_LinkResp *r = create_link_1(&p, c.client());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 11);
    ASSERT_EQ(holder.unlock(), 0);
    r = create_link_1(&p, c.client());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(holder.lock(), 11);  // the new link holds it
}

TEST_F(Vxi11, DeviceAbortEndsAWaitingRead) {
    CoreLink link(server.core_port);
    auto t0 = Clock::now();
    auto reading = std::async(std::launch::async, [&] { return link.read(1024, 20000).error; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Channel abort(link.abort_port, DEVICE_ASYNC);
    Device_Link lid = link.lid;
    Device_Error *r = device_abort_1(&lid, abort.client());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(reading.get(), 23);
    EXPECT_LT(ms_since(t0), 5000);
    Device_Link unknown = 999999;
    r = device_abort_1(&unknown, abort.client());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 4);
    // The link goes on.
    EXPECT_EQ(link.query("*IDN?"), kIdn);
}

TEST_F(Vxi11, DeviceAbortEndsAWriteWaitingForTheLock) {
    CoreLink holder(server.core_port), link(server.core_port);
    ASSERT_EQ(holder.lock(), 0);
    auto writing = std::async(std::launch::async, [&] { return link.write("*RST", kEnd | kWaitLock, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Channel abort(link.abort_port, DEVICE_ASYNC);
    Device_Link lid = link.lid;
    Device_Error *r = device_abort_1(&lid, abort.client());
    ASSERT_TRUE(r);
    EXPECT_EQ(writing.get(), 23);
}

// device_abort acts for the link's own client only: from another host (127.0.0.2 here) the link is no link
// (error 4, as for a number nobody holds) and its wait goes on; from the link's host it ends the wait.
TEST_F(Vxi11, DeviceAbortOnlyFromTheLinksOwnHost) {
    CoreLink link(server.core_port, "inst0", 20000, "127.0.0.1");
    auto reading = std::async(std::launch::async, [&] { return link.read(1024, 15000).error; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Device_Link lid = link.lid;
    {
        Channel stranger(link.abort_port, DEVICE_ASYNC, 5000, "127.0.0.2");
        Device_Error *r = device_abort_1(&lid, stranger.client());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->error, 4);
    }
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    Channel own(link.abort_port, DEVICE_ASYNC, 5000, "127.0.0.1");
    Device_Error *r = device_abort_1(&lid, own.client());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, 0);
    EXPECT_EQ(reading.get(), 23);
}

// Link numbers are not guessable: not in sequence, positive 32-bit longs, never 0, none given twice (a closed
// link's number does not come back for the next link).
TEST_F(Vxi11, LinkNumbersAreNeitherSequentialNorReused) {
    CoreLink first(server.core_port);
    std::vector<long> lids{first.lid};
    for (int i = 0; i < 40; ++i) {
        long lid = 0;
        ASSERT_EQ(another_link(first, &lid), 0);
        lids.push_back(lid);
        if (i >= 8) {  // the rest closed at once (one address holds at most 16 links)
            Device_Link l = lid;
            Device_Error *r = destroy_link_1(&l, first.channel.client());
            ASSERT_TRUE(r);
            ASSERT_EQ(r->error, 0);
        }
    }
    size_t successors = 0;
    for (size_t i = 1; i < lids.size(); ++i) successors += lids[i] == lids[i - 1] + 1;
    EXPECT_LT(successors, 2u) << "link numbers in sequence";
    for (long lid : lids) {
        EXPECT_GT(lid, 0);
        EXPECT_LE(lid, 0x7fffffffL);
    }
    std::vector<long> sorted = lids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a link number given twice";
}

// The lock guards settings, not the board from being made safe: another link's switching off runs while the
// lock is held (at once, or after lock_timeout when it asked to wait for the lock); its settings and switching
// on are refused (error 11, -203 in its queue) and change nothing.
TEST_F(Vxi11, SwitchingOffFromAnotherLinkRunsWhileTheLockIsHeld) {
    CoreLink holder(server.core_port), other(server.core_port);
    ASSERT_EQ(holder.write("POW:STAT ON,(@1:2);:ANAL:VOLT 2,(@1);STAT ON,(@1)"), 0);
    ASSERT_EQ(holder.lock(), 0);
    EXPECT_EQ(other.write("POW:STAT OFF,(@1)"), 0);
    EXPECT_EQ(holder.query("POW:STAT? (@1:2)"), "0,1\n");
    EXPECT_EQ(other.write("ANAL:VOLT 3,(@1)"), 11);
    EXPECT_EQ(other.write("POW:STAT ON,(@1)"), 11);
    EXPECT_EQ(holder.query("POW:STAT? (@1:2);:ANAL:VOLT? (@1)"), "0,1;2.00\n");
    EXPECT_EQ(other.write("*RST"), 0);
    EXPECT_EQ(holder.query("POW:STAT? (@1:2);:ANAL:STAT? (@1)"), "0,0;0\n");
    // With the waitlock flag: the lock is waited for, then the switching off runs all the same.
    ASSERT_EQ(holder.write("POW:STAT ON,(@2)"), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(other.write("POW:STAT OFF,(@2)", kEnd | kWaitLock, 300), 0);
    EXPECT_GE(ms_since(t0), 290);
    EXPECT_EQ(holder.query("POW:STAT? (@2)"), "0\n");
    // Reads stay the holder's while it holds the lock; afterwards the other link finds its refusals queued.
    EXPECT_EQ(other.read(1024, 100).error, 11);
    ASSERT_EQ(holder.unlock(), 0);
    const std::string locked = "-203,\"Command protected;the board is locked by the VXI-11 client at 127.0.0.1\"\n";
    EXPECT_EQ(other.query("SYST:ERR?"), locked);
    EXPECT_EQ(other.query("SYST:ERR?"), locked);
    EXPECT_EQ(other.query("SYST:ERR?"), "0,\"No error\"\n");
}

// Calls as the bytes given, on a connection of the test's own (record marking only): what libtirpc's stubs
// would never send.
class RawRpc {
public:
    explicit RawRpc(int port, const char *from = nullptr) : fd_(connect_from(port, from)) {
        if (fd_ < 0) throw std::runtime_error("connect");
        timeval t{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    ~RawRpc() {
        if (fd_ >= 0) close(fd_);
    }
    // The socket, now the caller's.
    int release() { return std::exchange(fd_, -1); }
    // The reply's message (without its record mark), "" when none comes within a second.
    std::string call(const std::string &message) {
        uint32_t mark = htonl(0x80000000u | uint32_t(message.size()));
        std::string record(reinterpret_cast<const char *>(&mark), 4);
        record += message;
        if (send(fd_, record.data(), record.size(), MSG_NOSIGNAL) != ssize_t(record.size())) return "";
        if (recv(fd_, &mark, 4, MSG_WAITALL) != 4) return "";
        std::string reply(ntohl(mark) & 0x7fffffffu, '\0');
        if (recv(fd_, reply.data(), reply.size(), MSG_WAITALL) != ssize_t(reply.size())) return "";
        return reply;
    }

private:
    int fd_;
};

std::string words(std::initializer_list<uint32_t> list) {
    std::string out;
    for (uint32_t w : list) out += char(w >> 24), out += char(w >> 16), out += char(w >> 8), out += char(w);
    return out;
}

uint32_t word_at(const std::string &bytes, size_t index) {
    if (bytes.size() < 4 * index + 4) return 0xdeadbeef;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + 4 * index);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A call header: xid, CALL, RPC version 2 unless given, program, version 1, procedure, then cred as given and an
// AUTH_NONE verifier.
std::string header(uint32_t xid, uint32_t program, uint32_t procedure, const std::string &cred = words({0, 0}),
                   uint32_t rpcvers = 2) {
    return words({xid, 0, rpcvers, program, 1, procedure}) + cred + words({0, 0});
}

std::string create_link_args(const std::string &device) {
    std::string padded = device + std::string((4 - device.size() % 4) % 4, '\0');
    return words({7, 0, 0, uint32_t(device.size())}) + padded;
}

// RFC 5531: a call of another RPC version than 2 gets MSG_DENIED, RPC_MISMATCH, 2..2, on both channels, and the
// connection goes on.
TEST_F(Vxi11, AnotherRpcVersionGetsTheMismatchReply) {
    for (int port : {server.core_port, server.abort_port}) {
        RawRpc rpc(port);
        for (uint32_t version : {1u, 3u}) {
            uint32_t program = port == server.core_port ? 0x0607AF : 0x0607B0;
            EXPECT_EQ(rpc.call(header(40 + version, program, 0, words({0, 0}), version)),
                      words({40 + version, 1, 1, 0, 2, 2}))
                << port << " " << version;
        }
        uint32_t program = port == server.core_port ? 0x0607AF : 0x0607B0;
        EXPECT_EQ(rpc.call(header(50, program, 0)), words({50, 1, 0, 0, 0, 0}));  // NULL: accepted, success
    }
}

// Credentials other than AUTH_NONE and AUTH_SYS: MSG_DENIED, AUTH_ERROR, AUTH_BADCRED, and the call does nothing.
TEST_F(Vxi11, CredentialsOtherThanNoneAndSysAreRefusedAndNothingRuns) {
    const std::string dh = words({3, 8, 1, 2}), gss = words({6, 4, 9});
    const std::string sys = words({1, 24, 9, 3}) + "lab" + std::string(1, '\0') + words({0, 0, 0});
    RawRpc rpc(server.core_port);
    EXPECT_EQ(rpc.call(header(1, 0x0607AF, 10, dh) + create_link_args("inst0")), words({1, 1, 1, 1, 1}));
    EXPECT_EQ(rpc.call(header(2, 0x0607AF, 10, gss) + create_link_args("inst0")), words({2, 1, 1, 1, 1}));
    EXPECT_EQ(server.log().find("VXI-11 link"), std::string::npos) << server.log();
    // AUTH_SYS and AUTH_NONE are taken.
    std::string created = rpc.call(header(3, 0x0607AF, 10, sys) + create_link_args("inst0"));
    ASSERT_EQ(created.substr(0, 24), words({3, 1, 0, 0, 0, 0}));
    EXPECT_EQ(word_at(created, 6), 0u);  // no error
    uint32_t lid = word_at(created, 7);
    // A device_write with foreign credentials on that link: refused, the board unchanged.
    std::string command = "POW:STAT ON,(@1)\n";
    command += std::string((4 - command.size() % 4) % 4, '\0');
    std::string write_args = words({lid, 1000, 0, 8, 17}) + command;
    EXPECT_EQ(rpc.call(header(4, 0x0607AF, 11, dh) + write_args), words({4, 1, 1, 1, 1}));
    CoreLink look(server.core_port);
    EXPECT_EQ(look.query("POW:STAT? (@1)"), "0\n");
    std::string written = rpc.call(header(5, 0x0607AF, 11) + write_args);
    EXPECT_EQ(written, words({5, 1, 0, 0, 0, 0, 0, 17}));
    EXPECT_EQ(look.query("POW:STAT? (@1)"), "1\n");
    // The abort channel too.
    RawRpc abort(server.abort_port);
    EXPECT_EQ(abort.call(header(6, 0x0607B0, 1, gss) + words({lid})), words({6, 1, 1, 1, 1}));
    EXPECT_EQ(abort.call(header(7, 0x0607B0, 1, sys) + words({lid})), words({7, 1, 0, 0, 0, 0, 0}));
}

// A client that goes away while a call of its waits (here for the lock, for a minute) and another call of its is
// queued behind it is noticed at once: its connection, its links and their places end (the connection read no
// further once one call was queued, so it saw the close only when the wait ended).
TEST_F(Vxi11, AClientGoneWhileItsCallWaitsIsNoticed) {
    CoreLink holder(server.core_port);
    ASSERT_EQ(holder.lock(), 0);
    int fd = -1;
    {
        RawRpc rpc(server.core_port);
        std::string created = rpc.call(header(1, 0x0607AF, 10) + create_link_args("inst0"));
        ASSERT_EQ(word_at(created, 6), 0u);
        uint32_t lid = word_at(created, 7);
        // device_lock with waitlock for 60 s, then a NULL call behind it, in one go; then the client is gone.
        std::string calls;
        for (const std::string &m : {header(2, 0x0607AF, 18) + words({lid, 1, 60000}), header(3, 0x0607AF, 0)}) {
            uint32_t mark = htonl(0x80000000u | uint32_t(m.size()));
            calls += std::string(reinterpret_cast<const char *>(&mark), 4) + m;
        }
        fd = rpc.release();
        ASSERT_EQ(send(fd, calls.data(), calls.size(), MSG_NOSIGNAL), ssize_t(calls.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
    }
    EXPECT_TRUE(logged(server, "closed (closed by the client)")) << server.log();
    // Its link's place is free again: 15 more links from this address fit beside the holder's.
    std::vector<long> errors;
    for (int i = 0; i < 15; ++i) errors.push_back(another_link(holder));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), 15);
}

// The device name as sent: "inst0\0junk" is no inst0 (error 3, as for any other name); "inst0" still is.
TEST_F(Vxi11, DeviceNameWithANulIsNotInst0) {
    RawRpc rpc(server.core_port);
    for (const std::string &name :
         {std::string("inst0\0junk", 10), std::string("inst0\0", 6), std::string("\0inst0", 6)}) {
        std::string reply = rpc.call(header(8, 0x0607AF, 10) + create_link_args(name));
        ASSERT_EQ(reply.substr(0, 24), words({8, 1, 0, 0, 0, 0}));
        EXPECT_EQ(word_at(reply, 6), 3u) << name.size();
        EXPECT_EQ(word_at(reply, 7), 0u);
    }
    std::string reply = rpc.call(header(9, 0x0607AF, 10) + create_link_args("inst0"));
    EXPECT_EQ(word_at(reply, 6), 0u);
}

// The interrupt channel: an RPC server of the test's own that the server connects to.
TEST_F(Vxi11, ServiceRequestReachesTheInterruptChannel) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);

    CoreLink link(server.core_port);
    Device_RemoteFunc f{};
    f.hostAddr = INADDR_LOOPBACK;
    f.hostPort = ntohs(a.sin_port);
    f.progNum = DEVICE_INTR;
    f.progVers = DEVICE_INTR_VERSION;
    f.progFamily = DEVICE_TCP;
    Device_Error *e = create_intr_chan_1(&f, link.channel.client());
    ASSERT_TRUE(e);
    ASSERT_EQ(e->error, 0);
    e = create_intr_chan_1(&f, link.channel.client());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, 29);  // channel already established
    int channel = accept(listener, nullptr, nullptr);
    ASSERT_GE(channel, 0);
    timeval t{5, 0};
    setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);

    Device_EnableSrqParms srq{};
    srq.lid = link.lid;
    srq.enable = 1;
    char handle[] = "srq-handle-7";
    srq.handle.handle_len = sizeof handle - 1;
    srq.handle.handle_val = handle;
    e = device_enable_srq_1(&srq, link.channel.client());
    ASSERT_TRUE(e);
    ASSERT_EQ(e->error, 0);
    // Message available raises the summary bit: one call, with the handle.
    ASSERT_EQ(link.write("*SRE 16"), 0);
    ASSERT_EQ(link.write("*IDN?"), 0);

    auto read_call = [&](std::string &out) {
        char mark[4];
        if (recv(channel, mark, 4, MSG_WAITALL) != 4) return false;
        uint32_t m;
        memcpy(&m, mark, 4);
        m = ntohl(m);
        EXPECT_TRUE(m & 0x80000000u);
        out.resize(m & 0x7fffffffu);
        return recv(channel, out.data(), out.size(), MSG_WAITALL) == ssize_t(out.size());
    };
    std::string call;
    ASSERT_TRUE(read_call(call));
    XDR x;
    xdrmem_create(&x, call.data(), u_int(call.size()), XDR_DECODE);
    rpc_msg m{};
    char cred[400], verf[400];
    m.rm_call.cb_cred.oa_base = cred;
    m.rm_call.cb_verf.oa_base = verf;
    ASSERT_TRUE(xdr_callmsg(&x, &m));
    EXPECT_EQ(m.rm_direction, CALL);
    EXPECT_EQ(m.rm_call.cb_prog, 0x0607B1u);
    EXPECT_EQ(m.rm_call.cb_vers, 1u);
    EXPECT_EQ(m.rm_call.cb_proc, 30u);
    Device_SrqParms p{};
    ASSERT_TRUE(xdr_Device_SrqParms(&x, &p));
    EXPECT_EQ(std::string(p.handle.handle_val, p.handle.handle_len), "srq-handle-7");
    xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_Device_SrqParms)), &p);
    xdr_destroy(&x);
    // No second call while the bit stays up; the next rise after it fell gives one.
    EXPECT_EQ(link.read().data, kIdn);
    ASSERT_EQ(link.write("*IDN?"), 0);
    ASSERT_TRUE(read_call(call));
    // Disabled: no more calls.
    srq.enable = 0;
    ASSERT_TRUE(device_enable_srq_1(&srq, link.channel.client()));
    EXPECT_EQ(link.read().data, kIdn);
    ASSERT_EQ(link.write("*IDN?"), 0);
    timeval quick{0, 300000};
    setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    char byte;
    EXPECT_LT(recv(channel, &byte, 1, 0), 0);
    e = destroy_intr_chan_1(nullptr, link.channel.client());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, 0);
    e = destroy_intr_chan_1(nullptr, link.channel.client());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, 6);  // no channel
    close(channel);
    close(listener);
}

TEST_F(Vxi11, LinkKilledMidReadLeavesTheServerWell) {
    CoreLink other(server.core_port);
    auto link = std::make_unique<CoreLink>(server.core_port, "inst0", 10000);
    ASSERT_EQ(link->lock(), 0);
    auto reading = std::async(std::launch::async, [&] { return link->read(1024, 20000).error; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shutdown(link->channel.socket(), SHUT_RDWR);
    EXPECT_NE(reading.get(), 0);
    link->destroyed = true;
    link.reset();
    // Its lock went with it; the others are served.
    EXPECT_EQ(other.lock(kWaitLock, 3000), 0);
    EXPECT_EQ(other.query("*IDN?"), kIdn);
    // The log reaches the test through a pipe: give it a moment.
    auto said_closed = [&] { return server.log().find("VXI-11 core channel connection from") != std::string::npos; };
    for (int i = 0; i < 100 && !said_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(said_closed()) << server.log();
}

// A link's long lines take their turns with the other clients, one command each: a raw client's queries are
// answered while a line runs (they see its middle), each device_write is answered once its last command has run,
// and a connection closed mid-line runs no more of it.
TEST_F(Vxi11, LongLinesTakeTurnsWithOtherClients) {
    auto line = [](const char *last) {
        std::string text;
        while (text.size() < 60000) text += "ANAL:VOLT 1,(@1);";
        return text + "ANAL:VOLT " + last + ",(@1)\n";
    };
    // Whole lines leave 3 V between them and 2 V at the end: 1 V shows only in a line's middle.
    std::vector<std::string> lines(10, line("3"));
    lines.back() = line("2");
    RawClient raw(server.raw_port);
    for (bool closed_mid_line : {false, true}) {
        ASSERT_EQ(raw.ask("ANAL:VOLT -5,(@1);*OPC?"), "1");
        auto link = std::make_unique<CoreLink>(server.core_port, "inst0", 30000);
        auto writing = std::async(std::launch::async, [&] {
            for (const std::string &l : lines)
                if (long error = link->write(l)) return error;
            return 0L;
        });
        std::string seen;
        while (writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               (seen = raw.ask("ANAL:VOLT? (@1)")) != "1.00") {
        }
        EXPECT_EQ(seen, "1.00") << "the raw client waited for whole lines";
        if (!closed_mid_line) {
            EXPECT_EQ(writing.get(), 0);
            EXPECT_EQ(raw.ask("ANAL:VOLT? (@1)"), "2.00");
            continue;
        }
        shutdown(link->channel.socket(), SHUT_RDWR);
        EXPECT_NE(writing.get(), 0);
        const std::string closed = "VXI-11 link " + std::to_string(link->lid) + " from 127.0.0.1:";
        link->destroyed = true;
        link.reset();
        // Once the server has closed the link (the log reaches the test through a pipe), nothing of it runs.
        auto said_closed = [&] {
            std::string log = server.log();
            for (size_t at = log.find(closed); at != std::string::npos; at = log.find(closed, at + 1))
                if (log.find(" closed", at) < log.find('\n', at)) return true;
            return false;
        };
        for (int i = 0; i < 100 && !said_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(said_closed()) << server.log();
        std::string after_close = raw.ask("ANAL:VOLT? (@1)");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(raw.ask("ANAL:VOLT? (@1)"), after_close);
        EXPECT_NE(after_close, "2.00");
        EXPECT_EQ(raw.ask("*OPC?"), "1");
    }
}

TEST_F(Vxi11, FiftyLinksLeaveNoDescriptorsNorMemoryBehind) {
    auto cycle = [&] {
        CoreLink link(server.core_port);
        ASSERT_EQ(link.error, 0);
        ASSERT_EQ(link.query("*IDN?"), kIdn);
        ASSERT_EQ(link.write(std::string(60000, ' ') + "*IDN?", kEnd), 0);
        ASSERT_EQ(link.destroy(), 0);
    };
    for (int i = 0; i < 10; ++i) cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t fds = server.descriptors();
    long rss = server.rss_kib();
    for (int i = 0; i < 50; ++i) cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.descriptors(), fds);
    // Under ASan freed memory waits in its quarantine: the resident size says nothing there.
    if (!TAVLO_SANITIZED) {
        EXPECT_LT(server.rss_kib() - rss, 1024) << "KiB grown";
    }
}

TEST(Vxi11Limits, LinksAndRawConnectionsShareMaxClients) {
    ScpidProcess server({"--max-clients", "2"});
    CoreLink a(server.core_port);
    RawClient raw(server.raw_port);
    EXPECT_EQ(raw.ask("*IDN?"), "TAVLO,4711001,0,1.05");
    CoreLink b(server.core_port);
    EXPECT_EQ(b.error, 9);  // out of resources
    EXPECT_EQ(a.destroy(), 0);
    CoreLink c(server.core_port);
    EXPECT_EQ(c.error, 0);
    // A raw client now finds the server full.
    RawClient late(server.raw_port);
    EXPECT_EQ(late.ask("*IDN?"), "-310,\"System error; too many clients\"");
}

// The log reaches the test through a pipe: a line may take a moment.
bool logged(const ScpidProcess &server, const std::string &text) {
    for (int i = 0; i < 100; ++i) {
        if (server.log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A second link on the connection of an existing one; its create_link error, or -1 without an answer.
long another_link(CoreLink &on, long *lid) {
    Create_LinkParms p{};
    p.clientId = 43;
    p.device = const_cast<char *>("inst0");
    Create_LinkResp *r = create_link_1(&p, on.channel.client());
    if (!r) return -1;
    if (lid) *lid = r->lid;
    return r->error;
}

// One address holds at most --max-per-address (16) places: a client with many links leaves the rest of
// --max-clients (32) to other hosts.
TEST(Vxi11Limits, OneAddressCannotTakeEveryPlace) {
    ScpidProcess server;
    CoreLink first(server.core_port);
    ASSERT_EQ(first.error, 0);
    std::vector<long> errors;
    for (int i = 0; i < 31; ++i) errors.push_back(another_link(first));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), 15);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 9), 16);  // out of resources
    EXPECT_TRUE(logged(server, "refused: its address holds 16 clients already (--max-per-address)")) << server.log();
    RawClient other(server.raw_port, "127.0.0.2");
    EXPECT_EQ(other.ask("*IDN?"), "TAVLO,4711001,0,1.05");
    RawClient mine(server.raw_port, "127.0.0.1");
    EXPECT_EQ(mine.ask("*IDN?"), "-310,\"System error; too many clients\"");
}

// Idle connections to the core and abort channels from one address do not keep other hosts out, and each one
// refused is logged.
TEST(Vxi11Limits, IdleConnectionsOfOneAddressLeaveRoomForOthers) {
    ScpidProcess server;
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i)
        idle.push_back(connect_from(i % 2 ? server.abort_port : server.core_port, "127.0.0.1"));
    EXPECT_TRUE(logged(server, "VXI-11 core channel connection from 127.0.0.1:")) << server.log();
    EXPECT_TRUE(logged(server, "refused: its address holds 16 connections already (--max-per-address)"))
        << server.log();
    CoreLink other(server.core_port, "inst0", 5000, "127.0.0.2");
    EXPECT_EQ(other.error, 0);
    EXPECT_EQ(other.query("*IDN?"), kIdn);
    for (int fd : idle)
        if (fd >= 0) close(fd);
}

// --idle-timeout closes a silent VXI-11 link, and the lock it held ends with it, even while its connection is
// kept busy by another link; a silent connection is closed too.
TEST(Vxi11Idle, ASilentLinkEndsAndTheLockWithIt) {
    ScpidProcess server({"--idle-timeout", "1"});
    CoreLink holder(server.core_port);
    ASSERT_EQ(holder.lock(), 0);
    long busy = 0;
    ASSERT_EQ(another_link(holder, &busy), 0);
    CoreLink other(server.core_port);
    EXPECT_EQ(other.write("ANAL:VOLT 1,(@1)\n"), 11);  // device locked
    // A call that the lock does not hold up: device_enable_srq (off).
    auto use = [](CoreLink &on, long lid) {
        Device_EnableSrqParms p{};
        p.lid = lid;
        Device_Error *r = device_enable_srq_1(&p, on.channel.client());
        return r ? r->error : -1;
    };
    for (int i = 0; i < 8; ++i) {  // 2 s of calls on the busy link only
        ASSERT_EQ(use(holder, busy), 0) << i;
        ASSERT_EQ(use(other, other.lid), 0) << i;  // the other client keeps its own link alive
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(logged(server, "VXI-11 link " + std::to_string(holder.lid) + " from 127.0.0.1:")) << server.log();
    EXPECT_TRUE(logged(server, " closed (idle for 1 s)")) << server.log();
    EXPECT_EQ(other.write("ANAL:VOLT 1,(@1)\n"), 0);
    EXPECT_EQ(other.query("ANAL:VOLT? (@1)"), "1.00\n");
    EXPECT_EQ(holder.write("*CLS\n"), 4);  // invalid link
    holder.destroyed = true;
}

// A call that waited for the lock is the server's time, not the client's silence: the idle time starts again
// when it is answered.
TEST(Vxi11Idle, AWaitForTheLockLeavesTheClientItsIdleTime) {
    ScpidProcess server({"--idle-timeout", "2"});
    CoreLink holder(server.core_port);
    ASSERT_EQ(holder.lock(), 0);  // and silent from now on: its link ends after 2 s
    CoreLink waiter(server.core_port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Clock::now();
    ASSERT_EQ(waiter.write("ANAL:VOLT 2,(@1)\n", 0x09, 5000), 0);  // END and wait for the lock
    EXPECT_GE(ms_since(t0), 1000);
    // Past 2 s after the call arrived, within 2 s of its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(waiter.query("ANAL:VOLT? (@1)"), "2.00\n") << server.log();
    holder.destroyed = true;
}

TEST(Vxi11Idle, SilentConnectionsAreClosed) {
    ScpidProcess server({"--idle-timeout", "1"});
    int core = connect_from(server.core_port, nullptr), abort = connect_from(server.abort_port, nullptr);
    ASSERT_GE(core, 0);
    ASSERT_GE(abort, 0);
    timeval t{5, 0};
    char byte;
    for (int fd : {core, abort}) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        auto t0 = Clock::now();
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed by the server
        EXPECT_LT(ms_since(t0), 3000);
        close(fd);
    }
    EXPECT_TRUE(logged(server, "VXI-11 core channel connection from 127.0.0.1:")) << server.log();
    EXPECT_TRUE(logged(server, "VXI-11 abort channel connection from 127.0.0.1:")) << server.log();
    EXPECT_TRUE(logged(server, "closed (idle for 1 s)")) << server.log();
}

TEST(Vxi11Limits, ANeverReadingLinkStaysBounded) {
    ScpidProcess server;
    CoreLink link(server.core_port);
    long rss = server.rss_kib();
    std::string queries;
    for (int i = 0; i < 3000; ++i) queries += "*IDN?;";
    queries += "*IDN?";
    for (int i = 0; i < 40; ++i) ASSERT_EQ(link.write(queries), 0);  // 40 x 3001 replies of 21 bytes, never read
    if (!TAVLO_SANITIZED) {
        EXPECT_LT(server.rss_kib() - rss, 8 * 1024);
    }
    // The replies beyond 1 MiB were dropped, and the link says so in its error queue.
    ASSERT_EQ(link.write("SYST:ERR?"), 0);
    std::string last;
    for (int i = 0; i < 41; ++i) {
        auto r = link.read(4 * 1024 * 1024, 100);
        if (r.error) break;
        EXPECT_LE(r.data.size(), 1024u * 1024u);
        last = r.data;
    }
    EXPECT_EQ(last, "-410,\"Query INTERRUPTED;more than 1 MiB of unread replies, discarded\"\n");
    EXPECT_EQ(link.query("*IDN?"), kIdn);
}

// A VXI-11 link is a client like any other: its commands restart the watchdog, and its silence lets it trip.
TEST(Vxi11Protection, LinkCommandsRestartTheWatchdog) {
    ScpidProcess server({"--watchdog", "1"});
    CoreLink link(server.core_port);
    // The delay may have passed while the server started: begin untripped.
    ASSERT_EQ(link.write("OUTP:PROT:CLE\n"), 0);
    for (int i = 0; i < 10; ++i) {  // 2.5 s of commands, a quarter of a second apart
        ASSERT_EQ(link.write("*CLS\n"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(link.query("OUTP:PROT:TRIP?"), "0\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(link.query("OUTP:PROT:TRIP?"), "1\n");
    EXPECT_EQ(link.query("OUTP:PROT:CAUS?"), "WDOG\n");
}

// While a link holds the lock it is the controller: a monitor polling over raw SCPI must not keep a silent
// controller's outputs on, and its own commands keep them alive.
TEST(Vxi11Protection, WhileLockedOnlyTheHoldersCommandsRestartTheWatchdog) {
    ScpidProcess server({"--watchdog", "1"});
    CoreLink holder(server.core_port);
    RawClient monitor(server.raw_port);
    ASSERT_EQ(holder.write("OUTP:PROT:CLE;:POW:STAT ON,(@1)\n"), 0);
    ASSERT_EQ(holder.lock(), 0);
    for (int i = 0; i < 6; ++i) {  // 1.5 s of the holder's commands
        ASSERT_EQ(holder.write("*CLS\n"), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(monitor.ask("OUTP:PROT:TRIP?"), "0");
    for (int i = 0; i < 8; ++i) {  // 2 s of the monitor's queries alone
        EXPECT_EQ(monitor.ask("*IDN?"), "TAVLO,4711001,0,1.05");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(monitor.ask("OUTP:PROT:TRIP?;CAUS?;:POW:STAT? (@1)"), "1;WDOG;0");
    EXPECT_EQ(holder.unlock(), 0);
}

TEST(Vxi11Options, NoVxi11ServesRawOnly) {
    ScpidProcess server({"--no-vxi11"});
    EXPECT_EQ(server.core_port, -1);
    EXPECT_EQ(server.log().find("VXI-11"), std::string::npos);
    // The last of --vxi11 and --no-vxi11 counts.
    ScpidProcess again({"--no-vxi11", "--vxi11"});
    EXPECT_GT(again.core_port, 0);
}

TEST(Vxi11Options, CorePortAsGiven) {
    // A port that was free a moment ago.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    ScpidProcess server({"--vxi11-port", std::to_string(port)});
    EXPECT_EQ(server.core_port, port);
    CoreLink link(port);
    EXPECT_EQ(link.query("*IDN?"), kIdn);
}

TEST(Vxi11Options, BadPortsAreUsageErrors) {
    for (const char *bad : {"0", "65536", "x", "-1", "80a", ""}) {
        std::string command = std::string(TAVLO_SCPID_PROGRAM) + " --vxi11-port '" + bad + "' 2>/dev/null";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad;
    }
    int status = std::system((std::string(TAVLO_SCPID_PROGRAM) + " --no-vxi11=1 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
