// The 11 calls of libKORVAN.so on the simulated SLX bus: argument checks,
// texts, the query shape, fault injection, pulling the card and the trace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "korvan.h"
#include "korvan_calls.h"
#include "unique_bus.h"

namespace {

using namespace korvan_test;

// A missing file and an empty one both give no lines, so the check that nothing was traced holds
// whether or not the library created the trace file.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Each test starts on a freshly opened default bus without a trace.
class Api : public ::testing::Test {
protected:
    // KORVAN_TRACE is cleared before the open so that a trace named in the outer environment
    // cannot add lines; the ASSERT stops the test at once if the default simulated bus does not
    // open.
    void SetUp() override {
        unsetenv("KORVAN_TRACE");
        ASSERT_EQ(open_with("sim"), KORVAN_OK) << err();
    }
    // Both variables are cleared so the next test's open sees neither this test's trace file nor a
    // port that VersionFollowsTheSettingAtEachCall set directly; the trace file is deleted only
    // when open_traced made one.
    void TearDown() override {
        unsetenv("KORVAN_TRACE");
        unsetenv("KORVAN_PORT");
        if (!trace_.empty()) std::remove(trace_.c_str());
    }
    // Reopens with a trace file and returns its path.
    std::string open_traced(const char *port) {
        // The process id in the name keeps test processes running side by side off each other's
        // file; removing it first matters because a reopen appends to the trace, so lines left by
        // an earlier run would change the counts.
        trace_ = ::testing::TempDir() + "korvan_trace_" + std::to_string(getpid()) + ".log";
        std::remove(trace_.c_str());
        // The variable must be set before the open, since the trace file is taken up by
        // KORVAN_Open (an unwritable path fails the open itself).
        setenv("KORVAN_TRACE", trace_.c_str(), 1);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(open_with(port), KORVAN_OK) << err();
        return trace_;
    }
    std::string trace_;
};

// One call to check: a label for SCOPED_TRACE, the call, the status it must return, and the text
// err() must then hold (in BreakingTheQueryShapeDropsTheHeldWrite, only the start of that text).
struct BadCall {
    const char *what;
    std::function<int32_t()> call;
    int32_t status;
    const char *message;
};

// Every argument that breaks a rule must give status 2 with a text naming the call, the argument
// and the rule, and must not touch the bus: io() says so, no trace line is written and the card's
// state is unchanged.
TEST_F(Api, BadArgumentsAreRefusedWithATextAndNoBusAccess) {
    std::string path = open_traced("sim");
    // bytes starts with a valid 3-byte set of command 0x09; buf and text are larger than 256, so
    // even a count or limit of 256 that slipped past the checks would stay inside them.
    uint8_t slot = 0, found = 0, bytes[40] = {0x09, 0x64, 0x00}, buf[300] = {};
    char text[300];
    const BadCall cases[] = {
        {"GetSlot null", [&] { return KORVAN_GetSlot(nullptr, 1, 0); }, 2, "KORVAN_GetSlot: null slot pointer"},
        {"GetSlot backplane", [&] { return KORVAN_GetSlot(&slot, 2, 0); }, 2, "KORVAN_GetSlot: backplane 2 is not 1"},
        {"GetSlot reserved", [&] { return KORVAN_GetSlot(&slot, 1, 7); }, 2,
         "KORVAN_GetSlot: reserved argument 7 is not 0"},
        {"SetSlot backplane", [&] { return KORVAN_SetSlot(3, 0, 0); }, 2, "KORVAN_SetSlot: backplane 0 is not 1"},
        {"SetSlot reserved", [&] { return KORVAN_SetSlot(3, 1, -1); }, 2,
         "KORVAN_SetSlot: reserved argument -1 is not 0"},
        {"Check device", [&] { return KORVAN_Check(2, &found); }, 2, "KORVAN_Check: device 2 is not 1"},
        {"Check null", [&] { return KORVAN_Check(1, nullptr); }, 2, "KORVAN_Check: null found pointer"},
        {"Send device", [&] { return KORVAN_Send(0, bytes, 3, 1); }, 2, "KORVAN_Send: device 0 is not 1"},
        {"Send null", [&] { return KORVAN_Send(1, nullptr, 3, 1); }, 2, "KORVAN_Send: null bytes pointer"},
        {"Send count 0", [&] { return KORVAN_Send(1, bytes, 0, 1); }, 2, "KORVAN_Send: count 0 is outside 1..32"},
        {"Send count 33", [&] { return KORVAN_Send(1, bytes, 33, 1); }, 2, "KORVAN_Send: count 33 is outside 1..32"},
        {"Send count negative", [&] { return KORVAN_Send(1, bytes, -3, 1); }, 2,
         "KORVAN_Send: count -3 is outside 1..32"},
        {"Send stop 2", [&] { return KORVAN_Send(1, bytes, 3, 2); }, 2, "KORVAN_Send: stop flag 2 is not 0 or 1"},
        {"Receive device", [&] { return KORVAN_Receive(-1, buf, 2, 1); }, 2, "KORVAN_Receive: device -1 is not 1"},
        {"Receive null", [&] { return KORVAN_Receive(1, nullptr, 2, 1); }, 2, "KORVAN_Receive: null buffer pointer"},
        {"Receive count 0", [&] { return KORVAN_Receive(1, buf, 0, 1); }, 2,
         "KORVAN_Receive: count 0 is outside 1..255"},
        {"Receive count 256", [&] { return KORVAN_Receive(1, buf, 256, 1); }, 2,
         "KORVAN_Receive: count 256 is outside 1..255"},
        {"Receive stop 0", [&] { return KORVAN_Receive(1, buf, 2, 0); }, 2,
         "KORVAN_Receive: stop flag 0: a read must end with a stop (stop 1)"},
        {"Receive stop 5", [&] { return KORVAN_Receive(1, buf, 2, 5); }, 2,
         "KORVAN_Receive: stop flag 5 is not 0 or 1"},
        {"ReceiveString device", [&] { return KORVAN_ReceiveString(3, text, 16, 1); }, 2,
         "KORVAN_ReceiveString: device 3 is not 1"},
        {"ReceiveString null", [&] { return KORVAN_ReceiveString(1, nullptr, 16, 1); }, 2,
         "KORVAN_ReceiveString: null buffer pointer"},
        {"ReceiveString limit 1", [&] { return KORVAN_ReceiveString(1, text, 1, 1); }, 2,
         "KORVAN_ReceiveString: limit 1 is outside 2..255"},
        {"ReceiveString limit 256", [&] { return KORVAN_ReceiveString(1, text, 256, 1); }, 2,
         "KORVAN_ReceiveString: limit 256 is outside 2..255"},
        {"ReceiveString stop 0", [&] { return KORVAN_ReceiveString(1, text, 16, 0); }, 2,
         "KORVAN_ReceiveString: stop flag 0: a read must end with a stop (stop 1)"},
    };
    for (const BadCall &c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled each time, so after the loop text[0] shows what the last case, a refused
        // ReceiveString, left behind.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(io(), "no bus access: the call was refused");
    }
    EXPECT_EQ(text[0], '\0');  // a refused ReceiveString still leaves ""
    // Any bus exchange would have added a line to the trace file opened above.
    EXPECT_EQ(read_lines(path).size(), 0u);
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    // A "sim" port without a slot setting puts the card in slot 5, and the refused SetSlot cases
    // did not move it.
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(query(0x09, 2), (Bytes{0x00, 0x00}));  // the refused set never reached the card
}

// After a failed open every call that needs the bus returns status 1, and the not-open check comes
// before the argument checks: GetSlot with a null pointer is still reported as not open, not as a
// bad argument.
TEST_F(Api, EveryCallAfterAFailedOpenIsNotOpen) {
    // The failed open also closes the bus SetUp opened, so the calls below have no bus at all.
    ASSERT_EQ(open_with("nowhere"), KORVAN_E_UNKNOWN_PORT);
    uint8_t slot = 0x77, found = 0x77, buf[4] = {0x11, 0x22, 0x33, 0x44};
    char text[8] = "abcdefg";
    const BadCall cases[] = {
        {"Flush", [&] { return KORVAN_Flush_LPT(); }, 1, "KORVAN_Flush_LPT: not open"},
        {"GetSlot", [&] { return KORVAN_GetSlot(&slot, 1, 0); }, 1, "KORVAN_GetSlot: not open"},
        {"GetSlot null", [&] { return KORVAN_GetSlot(nullptr, 1, 0); }, 1, "KORVAN_GetSlot: not open"},
        {"SetSlot", [&] { return KORVAN_SetSlot(2, 1, 0); }, 1, "KORVAN_SetSlot: not open"},
        {"Check", [&] { return KORVAN_Check(1, &found); }, 1, "KORVAN_Check: not open"},
        {"Send", [&] { return KORVAN_Send(1, buf, 1, 0); }, 1, "KORVAN_Send: not open"},
        {"Receive", [&] { return KORVAN_Receive(1, buf, 4, 1); }, 1, "KORVAN_Receive: not open"},
        {"ReceiveString", [&] { return KORVAN_ReceiveString(1, text, 8, 1); }, 1, "KORVAN_ReceiveString: not open"},
    };
    for (const BadCall &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(io(), "no bus access: KORVAN_Open has not succeeded");
    }
    // The not-open refusals write nothing to slot, found or buf; only ReceiveString empties its
    // text.
    EXPECT_EQ(slot, 0x77);
    EXPECT_EQ(found, 0x77);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(KORVAN_Version(), 0x0100);  // needs no open port
}

// A port text to open and the expected status, err() and io() texts; a null io means only that
// io() is not empty.
struct OpenCase {
    const char *port;
    int32_t status;
    const char *message;
    const char *io;
};

// Each bad port text fails with 4 (unknown port) or 13 (bad setting), and err() names the first
// bad setting: in "sim:slot=3,analog=-1" slot=3 passes and analog=-1 is named. The bounds are
// probed one step outside: slot 256 above 0..255, drift -1000000 below -999999, prodno 4294967296
// one above 0..4294967295, version 0x10000 one above 0xFFFF. "simulated" lacks the colon, so it is
// a bad setting rather than an unknown port, and a trailing comma gives an empty setting.
TEST_F(Api, OpenNamesAnUnknownPortOrABadSetting) {
    const OpenCase cases[] = {
        {"nowhere", 4, "KORVAN_Open: unknown port 'nowhere' in KORVAN_PORT",
         "KORVAN_PORT must be unset, sim[:settings], /dev/i2c-N, i2c-N or i2c:N, each with optional settings"},
        {"simulated", 13, "KORVAN_Open: bad KORVAN_PORT 'simulated'",
         "settings of the simulated SLX bus follow a colon: sim:setting,setting..."},
        {"sim:slot=256", 13, "KORVAN_Open: bad KORVAN_PORT setting 'slot=256'",
         "simulated SLX bus: setting 'slot=256': slot must be 0..255 (decimal or 0x..) or none"},
        {"sim:slot=3,analog=-1", 13, "KORVAN_Open: bad KORVAN_PORT setting 'analog=-1'",
         "simulated SLX bus: setting 'analog=-1': channel count must be 0..255"},
        {"sim:power=0x100", 13, "KORVAN_Open: bad KORVAN_PORT setting 'power=0x100'",
         "simulated SLX bus: setting 'power=0x100': channel count must be 0..255"},
        {"sim:na=6v", 13, "KORVAN_Open: bad KORVAN_PORT setting 'na=6v'",
         "simulated SLX bus: setting 'na=6v': na takes 5v, 3v or temp"},
        {"sim:drift=fast", 13, "KORVAN_Open: bad KORVAN_PORT setting 'drift=fast'",
         "simulated SLX bus: setting 'drift=fast': drift must be a number of ppm, -999999..1000000"},
        {"sim:drift=-1000000", 13, "KORVAN_Open: bad KORVAN_PORT setting 'drift=-1000000'",
         "simulated SLX bus: setting 'drift=-1000000': drift must be a number of ppm, -999999..1000000"},
        {"sim:uptime=-1", 13, "KORVAN_Open: bad KORVAN_PORT setting 'uptime=-1'",
         "simulated SLX bus: setting 'uptime=-1': uptime must be seconds, 0..4294967295"},
        {"sim:id=AB%4", 13, "KORVAN_Open: bad KORVAN_PORT setting 'id=AB%4'",
         "simulated SLX bus: setting 'id=AB%4': id must be text of up to 255 bytes, %XX for a byte"},
        {"sim:prodno=4294967296", 13, "KORVAN_Open: bad KORVAN_PORT setting 'prodno=4294967296'",
         "simulated SLX bus: setting 'prodno=4294967296': prodno must be 0..4294967295"},
        {"sim:version=0x10000", 13, "KORVAN_Open: bad KORVAN_PORT setting 'version=0x10000'",
         "simulated SLX bus: setting 'version=0x10000': version must be 0..0xFFFF"},
        {"sim:fail=Close", 13, "KORVAN_Open: bad KORVAN_PORT setting 'fail=Close'", nullptr},
        {"sim:fail=Send@0", 13, "KORVAN_Open: bad KORVAN_PORT setting 'fail=Send@0'", nullptr},
        {"sim:fail=cmd:0x100", 13, "KORVAN_Open: bad KORVAN_PORT setting 'fail=cmd:0x100'", nullptr},
        {"sim:pull=2:x", 13, "KORVAN_Open: bad KORVAN_PORT setting 'pull=2:x'",
         "simulated SLX bus: setting 'pull=2:x': pull takes A or A:B exchanges"},
        {"sim:freeze=yes", 13, "KORVAN_Open: bad KORVAN_PORT setting 'freeze=yes'",
         "simulated SLX bus: setting 'freeze=yes': freeze takes no value"},
        {"sim:colour=red", 13, "KORVAN_Open: bad KORVAN_PORT setting 'colour=red'",
         "simulated SLX bus: setting 'colour=red': unknown setting; the settings are freeze, slot, analog, power, "
         "digital, na, temp, drift, uptime, id, date, prodno, fwver, version, fail, pull, shared"},
        {"sim:slot=3,,analog=2", 13, "KORVAN_Open: bad KORVAN_PORT setting ''",
         "simulated SLX bus: setting '': empty setting"},
        {"sim:slot=3,", 13, "KORVAN_Open: bad KORVAN_PORT setting ''", "simulated SLX bus: setting '': empty setting"},
        {"/dev/i2c-1,colour=red", 13, "KORVAN_Open: bad KORVAN_PORT setting 'colour=red'",
         "i2c-dev port: setting 'colour=red': unknown setting"},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(open_with(c.port), c.status);
        EXPECT_EQ(err(), c.message);
        if (c.io)
            EXPECT_EQ(io(), c.io);
        else
            EXPECT_FALSE(io().empty());
        uint8_t slot;
        // A failed open leaves no bus open, even though SetUp's open had succeeded before it.
        EXPECT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_E_NOT_OPEN);
    }
}

TEST_F(Api, OpenSelectsTheCardSlotAndReopenReconfigures) {
    // Unset and empty texts open the shared bus "default" (SharedBusTest),
    // which a test must not meet: its own shared bus stands in for it.
    const std::string name = UniqueBusName("open");
    RemovedAtEnd removed(name);
    const std::string shared = "sim:shared=" + name;
    // The same defaults, slot 5 and a device that answers, come from a named shared bus, from
    // plain "sim" and from "sim:" with nothing after the colon, which unlike "sim:slot=3," is not
    // an empty setting.
    for (const char *port : {shared.c_str(), "sim", "sim:"}) {
        SCOPED_TRACE(port);
        ASSERT_EQ(open_with(port), KORVAN_OK) << err();
        uint8_t slot = 0, found = 0;
        ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
        EXPECT_EQ(slot, 5);
        ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
        EXPECT_EQ(found, 1);
    }
    // This set goes to the card of the "sim:" open, so the read after the reopen shows whether the
    // card was kept.
    ASSERT_EQ(send_bytes({0x09, 0x64, 0x00}, 1), KORVAN_OK);
    // Slot values may be hexadecimal; 0x0A becomes slot 10.
    ASSERT_EQ(open_with("sim:slot=0x0A,analog=2"), KORVAN_OK) << err();
    uint8_t slot = 0;
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 0x0A);
    EXPECT_EQ(query(0x09, 2), (Bytes{0x00, 0x00}));  // a reopen brings a fresh card
    EXPECT_EQ(query(0x38, 5), (Bytes{0x18, 0xFC, 0xE8, 0x03, 0x02}));
}

// An empty slot is not an error for GetSlot (slot 0) or Check (found 0); only transfers fail, with
// no acknowledge and an io() text naming the slot in hex.
TEST_F(Api, AnEmptySlotHasNoDeviceAndNothingAcknowledges) {
    ASSERT_EQ(open_with("sim:slot=none"), KORVAN_OK);
    uint8_t slot = 0xEE, found = 0xEE;
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 0);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(send_bytes({0x09, 0x64, 0x00}, 1), KORVAN_E_NO_ACK);
    EXPECT_EQ(err(), "KORVAN_Send: no acknowledge from device 1 in slot 00h");
    EXPECT_EQ(io(), "simulated SLX bus: slot 00h is empty");

    ASSERT_EQ(open_with("sim"), KORVAN_OK);
    // SetSlot accepts a slot with no card in it; the emptiness only shows in Check and in
    // transfers.
    ASSERT_EQ(KORVAN_SetSlot(0xC7, 1, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 0);
    Bytes reply(2, 0xAA);
    EXPECT_EQ(query(0x00, reply), KORVAN_E_NO_ACK);
    // The failed query leaves the caller's reply buffer as it was.
    EXPECT_EQ(reply, (Bytes{0xAA, 0xAA}));
    EXPECT_EQ(err(), "KORVAN_Receive: no acknowledge from device 1 in slot C7h");
    EXPECT_EQ(io(), "simulated SLX bus: slot C7h is empty");
    ASSERT_EQ(KORVAN_SetSlot(5, 1, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 1);
}

TEST_F(Api, QueriesSetsAndPlainReadsReachTheCard) {
    // freeze and the uptime, fwver, prodno and na settings fix what the queries below read, so
    // exact bytes can be expected.
    ASSERT_EQ(open_with("sim:freeze,uptime=16.5,fwver=0x0203,prodno=0x80000001,na=temp"), KORVAN_OK) << err();
    EXPECT_EQ(query(0x00, 2), (Bytes{0x69, 0x96}));
    EXPECT_EQ(query(0x05, 6), (Bytes{0x10, 0x00, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(query(0x02, 4), (Bytes{0x01, 0x00, 0x00, 0x80}));
    EXPECT_EQ(query(0x08, 2), (Bytes{0xFF, 0xFF}));
    ASSERT_EQ(send_bytes({0x0B, 0x85, 0xFF}, 1), KORVAN_OK);  // analog ch 2 = -1.23 V
    EXPECT_EQ(query(0x0B, 2), (Bytes{0x85, 0xFF}));
    ASSERT_EQ(send_bytes({0x03}, 1), KORVAN_OK);  // pointer only, then a plain read
    Bytes plain(2);
    ASSERT_EQ(KORVAN_Receive(1, plain.data(), 2, 1), KORVAN_OK);
    EXPECT_EQ(plain, (Bytes{0x03, 0x02}));
    // The card refuses a 1-byte write of 0x3B while it accepts one of 0x3A (see
    // BreakingTheQueryShapeDropsTheHeldWrite), and io() names the command and byte count.
    EXPECT_EQ(send_bytes({0x3B}, 1), KORVAN_E_NO_ACK);
    EXPECT_EQ(err(), "KORVAN_Send: no acknowledge from device 1 in slot 05h");
    EXPECT_EQ(io(), "simulated SLX bus: card in slot 05h refused a 1-byte write of command 0x3B");
}

// ReceiveString writes at most limit bytes, always ends the text with a zero inside the limit, and
// pads with zeros after an early end.
TEST_F(Api, ReceiveStringAlwaysEndsWithinTheLimit) {
    char text[40];
    // Each read is a held 1-byte write of the command (stop 0) followed by ReceiveString with stop
    // 1, the query shape; the 'x' fill shows every byte the call wrote.
    auto read_text = [&](uint8_t cmd, int32_t limit) {
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(send_bytes({cmd}, 0), KORVAN_OK);
        return KORVAN_ReceiveString(1, text, limit, 1);
    };
    // %XX stands for one byte, so date holds "AB", a zero byte, then "junk,more".
    ASSERT_EQ(open_with("sim:id=ABCDEFGHIJ,date=AB%00junk%2Cmore"), KORVAN_OK) << err();
    // No zero within the limit: limit-1 bytes kept, the zero last.
    ASSERT_EQ(read_text(0x01, 5), KORVAN_OK);
    EXPECT_STREQ(text, "ABCD");
    EXPECT_EQ(text[5], 'x');  // nothing written past the limit
    // Exactly fits: ten bytes and the zero.
    ASSERT_EQ(read_text(0x01, 11), KORVAN_OK);
    EXPECT_STREQ(text, "ABCDEFGHIJ");
    // Junk after the zero does not reach the caller.
    ASSERT_EQ(read_text(0x04, 16), KORVAN_OK);
    EXPECT_STREQ(text, "AB");
    // With limit 16 the call writes indices 0 to 15: "AB", then zeros through index 15, and
    // text[16] keeps its 'x'.
    for (int i = 2; i < 16; ++i) EXPECT_EQ(text[i], '\0') << i;
    EXPECT_EQ(text[16], 'x');
    // A failed read leaves "".
    ASSERT_EQ(KORVAN_SetSlot(9, 1, 0), KORVAN_OK);
    EXPECT_EQ(read_text(0x01, 16), KORVAN_E_NO_ACK);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(err(), "KORVAN_ReceiveString: no acknowledge from device 1 in slot 09h");
}

// A write with stop 0 is held until a read completes it; each call here comes between the held
// write and its read instead. Send, Check and SetSlot return 5 with the held-write text; so does a
// Send with bad arguments, the held write outranking the argument checks. Flush_LPT returns 0 and
// a Receive with a bad count returns 2, and each of those drops the held write too.
TEST_F(Api, BreakingTheQueryShapeDropsTheHeldWrite) {
    std::string path = open_traced("sim");
    uint8_t found = 0, slot = 0;
    // Each breaker gets a held set of analog ch 0 that must never arrive.
    const BadCall breakers[] = {
        {"Send", [] { return send_bytes({0x00}, 1); }, 5, "KORVAN_Send"},
        {"Send held", [] { return send_bytes({0x00}, 0); }, 5, "KORVAN_Send"},
        {"Check", [&] { return KORVAN_Check(1, &found); }, 5, "KORVAN_Check"},
        {"SetSlot", [] { return KORVAN_SetSlot(9, 1, 0); }, 5, "KORVAN_SetSlot"},
        {"bad Send", [] { return KORVAN_Send(1, nullptr, 0, 7); }, 5, "KORVAN_Send"},
        {"Flush_LPT", [] { return KORVAN_Flush_LPT(); }, 0, nullptr},
        {"bad Receive",
         [] {
             uint8_t b[2];
             return KORVAN_Receive(1, b, 0, 1);
         },
         2, nullptr},
    };
    for (const BadCall &c : breakers) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(send_bytes({0x09, 0x7B, 0x00}, 0), KORVAN_OK);
        EXPECT_EQ(c.call(), c.status);
        if (c.status == KORVAN_E_SEQUENCE) {
            EXPECT_EQ(err(), std::string(c.message) +
                                 ": a held write to device 1 (stop 0) was not followed by a read and was dropped");
            EXPECT_EQ(io(), "held write of 3 byte(s), command 0x09, dropped unsent");
        }
        // Nothing is held any more: a set goes straight out.
        EXPECT_EQ(send_bytes({0x3A}, 1), KORVAN_OK) << err();
    }
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 5);  // the refused SetSlot changed nothing
    // Each breaker was preceded by a held set of 0x09 to 0x7B; reading 00 00 shows none of them
    // reached the card.
    EXPECT_EQ(query(0x09, 2), (Bytes{0x00, 0x00}));
    // Only the seven sets and the query reached the bus.
    std::vector<std::string> lines = read_lines(path);
    // Seven 0x3A writes and the final query make eight lines: held writes that are dropped leave
    // no trace, and the refused Check and SetSlot made no exchange.
    ASSERT_EQ(lines.size(), 8u);
    for (size_t i = 0; i < 7; ++i) EXPECT_NE(lines[i].find(" write W=[3A] stop status=0 ok"), std::string::npos);

    // GetSlot leaves a held write alone.
    ASSERT_EQ(send_bytes({0x00}, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    Bytes id(2);
    ASSERT_EQ(KORVAN_Receive(1, id.data(), 2, 1), KORVAN_OK);
    EXPECT_EQ(id, (Bytes{0x69, 0x96}));
}

TEST_F(Api, AFailedReadDropsTheHeldWrite) {
    // Receive@1 makes the first Receive fail, which is the read half of the query below.
    ASSERT_EQ(open_with("sim:fail=Receive@1"), KORVAN_OK);
    Bytes reply(2, 0xAA);
    EXPECT_EQ(query(0x00, reply), KORVAN_E_NO_ACK);
    EXPECT_EQ(send_bytes({0x00}, 1), KORVAN_OK);  // no sequence error: nothing was left held
}

// Receive@2 hits only the second Receive call: the first and third queries succeed. A fail=
// setting without @ already hits the first ReceiveString here.
TEST_F(Api, FaultsHitTheNthCallOfAnOperation) {
    ASSERT_EQ(open_with("sim:fail=Receive@2,fail=ReceiveString"), KORVAN_OK) << err();
    Bytes r(2);
    EXPECT_EQ(query(0x00, r), KORVAN_OK);
    EXPECT_EQ(query(0x00, r), KORVAN_E_NO_ACK);
    EXPECT_EQ(err(), "KORVAN_Receive: no acknowledge from device 1 in slot 05h");
    EXPECT_EQ(io(), "simulated fault (fail=Receive@2)");
    EXPECT_EQ(query(0x00, r), KORVAN_OK);
    char text[16] = "xxxxxxxxxxxxxxx";
    ASSERT_EQ(send_bytes({0x04}, 0), KORVAN_OK);
    EXPECT_EQ(KORVAN_ReceiveString(1, text, 16, 1), KORVAN_E_NO_ACK);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(io(), "simulated fault (fail=ReceiveString)");

    struct OpFault {
        const char *port;
        std::function<int32_t()> call;
        int32_t status;
        const char *message;
        const char *io;
    };
    uint8_t slot = 0x77, found = 0x77;
    // Each case reopens with its own fault; Check reports a bus timeout (7), Send no acknowledge
    // (3), and the others an I/O failure (12).
    const OpFault cases[] = {
        {"sim:fail=Flush_LPT", [] { return KORVAN_Flush_LPT(); }, 12, "KORVAN_Flush_LPT: I/O failure",
         "simulated fault (fail=Flush_LPT)"},
        {"sim:fail=GetSlot", [&] { return KORVAN_GetSlot(&slot, 1, 0); }, 12, "KORVAN_GetSlot: I/O failure",
         "simulated fault (fail=GetSlot)"},
        {"sim:fail=SetSlot@1", [] { return KORVAN_SetSlot(7, 1, 0); }, 12, "KORVAN_SetSlot: I/O failure",
         "simulated fault (fail=SetSlot@1)"},
        {"sim:fail=Check", [&] { return KORVAN_Check(1, &found); }, 7,
         "KORVAN_Check: bus timeout from device 1 in slot 05h", "simulated fault (fail=Check)"},
        {"sim:fail=Send", [] { return send_bytes({0x00}, 0); }, 3,
         "KORVAN_Send: no acknowledge from device 1 in slot 05h", "simulated fault (fail=Send)"},
        {"sim:fail=Send@2",
         [] {
             // The first Send is call 1 and passes; only its repeat, call 2, meets the fault.
             send_bytes({0x37, 0x01, 0x01}, 1);
             return send_bytes({0x37, 0x01, 0x01}, 1);
         },
         3, "KORVAN_Send: no acknowledge from device 1 in slot 05h", "simulated fault (fail=Send@2)"},
    };
    for (const OpFault &c : cases) {
        SCOPED_TRACE(c.port);
        ASSERT_EQ(open_with(c.port), KORVAN_OK) << err();
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(io(), c.io);
    }
    // Failed GetSlot and Check calls write nothing to their outputs.
    EXPECT_EQ(slot, 0x77);
    EXPECT_EQ(found, 0x77);
    uint8_t now = 0;
    // The last open in the loop was "sim:fail=Send@2"; GetSlot still works and reports the default
    // slot 5.
    ASSERT_EQ(KORVAN_GetSlot(&now, 1, 0), KORVAN_OK);
    EXPECT_EQ(now, 5);
    // The failed held write of fail=Send left nothing held.
    ASSERT_EQ(open_with("sim:fail=Send@1"), KORVAN_OK);
    EXPECT_EQ(send_bytes({0x09, 0x10, 0x00}, 0), KORVAN_E_NO_ACK);
    // The query's write is Send call 2, past the @1 fault; 00 00 shows the failed set of 0x10
    // never reached the card.
    EXPECT_EQ(query(0x09, 2), (Bytes{0x00, 0x00}));
}

TEST_F(Api, FaultsHitTransfersOfACommandByte) {
    // Command bytes may be given in decimal: 9 is 0x09, and io() shows it as "0x09@2"; cmd:0x07
    // without @ fails every transfer of that byte.
    ASSERT_EQ(open_with("sim:fail=cmd:0x07,fail=cmd:9@2"), KORVAN_OK) << err();
    Bytes r(2, 0xAA);
    EXPECT_EQ(query(0x07, r), KORVAN_E_NO_ACK);
    EXPECT_EQ(err(), "KORVAN_Receive: no acknowledge from device 1 in slot 05h");
    EXPECT_EQ(io(), "simulated fault (fail=cmd:0x07)");
    EXPECT_EQ(query(0x07, r), KORVAN_E_NO_ACK);  // every time
    EXPECT_EQ(r, (Bytes{0xAA, 0xAA}));
    // A fault on one command byte leaves the others alone.
    EXPECT_EQ(query(0x06, 2), (Bytes{0x94, 0x13}));
    EXPECT_EQ(send_bytes({0x09, 0x01, 0x00}, 1), KORVAN_OK);
    // The count is per command byte: the set above was transfer 1 of 0x09, this one is transfer 2
    // and fails.
    EXPECT_EQ(send_bytes({0x09, 0x02, 0x00}, 1), KORVAN_E_NO_ACK);  // the second transfer of 0x09
    EXPECT_EQ(io(), "simulated fault (fail=cmd:0x09@2)");
    // 01 00 is the value of the first set; the failed second set (02) was never applied.
    EXPECT_EQ(query(0x09, 2), (Bytes{0x01, 0x00}));  // the third
}

// fail=Open fails the open and leaves the bus closed.
TEST_F(Api, OpenFaultsCountOpensInARowWithTheSameSettings) {
    EXPECT_EQ(open_with("sim:fail=Open"), KORVAN_E_IO);
    EXPECT_EQ(err(), "KORVAN_Open: I/O failure");
    EXPECT_EQ(io(), "simulated fault (fail=Open)");
    uint8_t slot;
    EXPECT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_E_NOT_OPEN);

    // Open@2 counts opens in a row with the same settings: this is 1 and succeeds, the next is 2
    // and fails, the one after is 3 and succeeds; the open with "sim:fail=Open" before does not
    // count, as its settings differ.
    EXPECT_EQ(open_with("sim:fail=Open@2"), KORVAN_OK);
    EXPECT_EQ(open_with("sim:fail=Open@2"), KORVAN_E_IO);
    EXPECT_EQ(io(), "simulated fault (fail=Open@2)");
    EXPECT_EQ(open_with("sim:fail=Open@2"), KORVAN_OK);
}

TEST_F(Api, APulledCardIsGoneAndComesBackRestarted) {
    // Exchanges 1-2 reach the card, 3-5 find the slot empty, from 6 on it is
    // back as after a power-up.
    ASSERT_EQ(open_with("sim:pull=2:3"), KORVAN_OK) << err();
    uint8_t found = 0;
    ASSERT_EQ(send_bytes({0x09, 0x7B, 0x00}, 1), KORVAN_OK);  // 1
    EXPECT_EQ(query(0x09, 2), (Bytes{0x7B, 0x00}));           // 2
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);            // 3
    EXPECT_EQ(found, 0);
    Bytes r(2);
    EXPECT_EQ(query(0x09, r), KORVAN_E_NO_ACK);  // 4
    EXPECT_EQ(io(), "simulated SLX bus: slot 05h is empty (card pulled)");
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);  // 5
    EXPECT_EQ(found, 0);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);  // 6
    EXPECT_EQ(found, 1);
    EXPECT_EQ(query(0x09, 2), (Bytes{0x00, 0x00}));  // 7: setpoints are back to defaults

    // With pull=A and no B, the card answers for A exchanges (here one) and then stays gone, at
    // least for the five checks that follow; Check still returns OK, only found drops to 0.
    ASSERT_EQ(open_with("sim:pull=1"), KORVAN_OK);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
        EXPECT_EQ(found, 0);
    }
}

// KORVAN_Version reads KORVAN_PORT afresh at each call without opening anything; version=512 is
// decimal for 0x0200, while an unparsable value, an i2c-dev port or no setting at all gives
// 0x0100.
TEST_F(Api, VersionFollowsTheSettingAtEachCall) {
    setenv("KORVAN_PORT", "sim:slot=2,version=0x0203", 1);
    EXPECT_EQ(KORVAN_Version(), 0x0203);
    setenv("KORVAN_PORT", "sim:version=512", 1);
    EXPECT_EQ(KORVAN_Version(), 0x0200);
    setenv("KORVAN_PORT", "sim:version=oops", 1);
    EXPECT_EQ(KORVAN_Version(), 0x0100);
    setenv("KORVAN_PORT", "/dev/i2c-1", 1);
    EXPECT_EQ(KORVAN_Version(), 0x0100);
    unsetenv("KORVAN_PORT");
    EXPECT_EQ(KORVAN_Version(), 0x0100);
}

// The texts of the failed Send survive the successful query and Flush_LPT after it.
TEST_F(Api, TextsStayUntilTheNextFailure) {
    EXPECT_EQ(send_bytes({0xFF}, 1), KORVAN_E_NO_ACK);
    EXPECT_EQ(query(0x00, 2), (Bytes{0x69, 0x96}));
    EXPECT_EQ(KORVAN_Flush_LPT(), KORVAN_OK);
    EXPECT_EQ(err(), "KORVAN_Send: no acknowledge from device 1 in slot 05h");
    EXPECT_EQ(io(), "simulated SLX bus: card in slot 05h refused a 1-byte write of command 0xFF");
}

// One line per bus exchange: a held write and its read make a single query line, a failed transfer
// still gets a line with its status and reason, and SetSlot adds none.
TEST_F(Api, TraceHasOneLinePerBusExchange) {
    std::string path = open_traced("sim:freeze,uptime=16.5,fail=cmd:0x07");
    uint8_t found = 0;
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    // Only the trace line matters here, so the reply is not checked.
    query(0x05, 6);
    ASSERT_EQ(send_bytes({0x0A, 0x7B, 0x00}, 1), KORVAN_OK);
    Bytes plain(3);
    ASSERT_EQ(KORVAN_Receive(1, plain.data(), 3, 1), KORVAN_OK);
    Bytes r(2);
    EXPECT_EQ(query(0x07, r), KORVAN_E_NO_ACK);
    char text[8];
    ASSERT_EQ(send_bytes({0x04}, 0), KORVAN_OK);
    // Limit 5 makes the bus read exactly 5 bytes, as the trace line for command 0x04 shows.
    ASSERT_EQ(KORVAN_ReceiveString(1, text, 5, 1), KORVAN_OK);
    ASSERT_EQ(KORVAN_SetSlot(0x11, 1, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(send_bytes({0x09, 0x00, 0x00}, 1), KORVAN_E_NO_ACK);

    const char *expected[] = {
        "bus=private slot=05h dev=1 probe found=1 stop status=0 ok",
        "bus=private slot=05h dev=1 query W=[05] rstart R=[10 00 00 00 00 02] stop status=0 ok",
        "bus=private slot=05h dev=1 write W=[0A 7B 00] stop status=0 ok",
        "bus=private slot=05h dev=1 read R=[7B 00 FF] stop status=0 ok",
        "bus=private slot=05h dev=1 query W=[07] rstart R=[] stop status=3 no acknowledge (simulated fault "
        "(fail=cmd:0x07))",
        "bus=private slot=05h dev=1 query W=[04] rstart R=[32 30 32 36 2D] stop status=0 ok",
        "bus=private slot=11h dev=1 probe found=0 stop status=0 ok",
        "bus=private slot=11h dev=1 write W=[09 00 00] stop status=3 no acknowledge (simulated SLX bus: slot 11h is "
        "empty)",
    };
    std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), std::size(expected));
    // Each line starts with a date-time stamp with microseconds and a space, which m.suffix()
    // leaves out, so the rest can be compared exactly.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6} )");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, stamp)) << lines[i];
        EXPECT_EQ(m.suffix().str(), expected[i]);
    }
    // A reopen appends to the same file.
    ASSERT_EQ(open_with("sim"), KORVAN_OK);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    lines = read_lines(path);
    ASSERT_EQ(lines.size(), std::size(expected) + 1);
    EXPECT_NE(lines.back().find(" bus=private slot=05h dev=1 probe found=1 stop status=0 ok"), std::string::npos);
}

TEST_F(Api, AnUnwritableTraceFileFailsTheOpen) {
    // The path lies in a directory that does not exist, so the trace file cannot be created.
    setenv("KORVAN_TRACE", "/nonexistent-dir/trace.log", 1);
    EXPECT_EQ(open_with("sim"), KORVAN_E_IO);
    EXPECT_EQ(err(), "KORVAN_Open: cannot open the trace file '/nonexistent-dir/trace.log' (KORVAN_TRACE)");
    // io() holds the system's error text for the failed file open.
    EXPECT_EQ(io(), "No such file or directory");
    uint8_t slot;
    // A trace that cannot be written fails the whole open, leaving no bus open.
    EXPECT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_E_NOT_OPEN);
}

}  // namespace
