// Record marking and RPC messages of the VXI-11 channels, against the byte layouts of ONC RPC (RFC 5531) and XDR.
#include "rpc_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavlo::vxi11;

namespace {

// Packs each word as four big-endian bytes, the XDR form of an unsigned int, so 0x80000003 becomes
// 80 00 00 03.
std::string bytes(std::initializer_list<uint32_t> words) {
    std::string out;
    for (uint32_t w : words) {
        out += char(w >> 24), out += char(w >> 16), out += char(w >> 8), out += char(w);
    }
    return out;
}

// create_link("inst0", clientId 7, lock_timeout 1000) with xid 0x01020304 and AUTH_NULL.
const std::string kCreateLink =
    bytes({0x01020304, 0, 2, 0x0607AF, 1, 10, 0, 0, 0, 0, 7, 0, 1000, 5}) + "inst0" + std::string(3, '\0');

TEST(RecordReader, ReassemblesFragmentsSplitAnywhere) {
    // One record in two fragments, then a second record, in one stream.
    std::string stream = bytes({6}) + "abcdef" + bytes({0x80000003}) + "ghi" + bytes({0x80000002}) + "jk";
    // A step of 1, 3 or 7 splits the four-byte fragment headers across feeds, and 100 exceeds the
    // 23-byte stream, so it arrives in one feed.
    for (size_t step : {1u, 3u, 4u, 7u, 100u}) {
        RecordReader reader(1024);
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += step) {
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, step)));
            while (auto r = reader.next()) got.push_back(*r);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"abcdefghi", "jk"})) << "pieces of " << step;
        // After both records are taken, no partial header or payload should remain held.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(RecordReader, RefusesARecordBeyondTheLimit) {
    RecordReader reader(8);
    EXPECT_TRUE(reader.feed(bytes({0x80000008}) + "12345678"));
    EXPECT_EQ(reader.next(), "12345678");
    // Nine bytes in fragments of five and four: refused as soon as the header says so.
    EXPECT_TRUE(reader.feed(bytes({5}) + "12345"));
    // The first fragment holds 5 bytes, and this last-fragment header announces 4 more, so 9
    // exceeds 8 and the header alone is refused before any payload arrives.
    EXPECT_FALSE(reader.feed(bytes({0x80000004})));
    // Once refused, the reader also refuses a later one-byte record that is within the limit.
    EXPECT_FALSE(reader.feed(bytes({0x80000001}) + "x"));
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(CallMessage, DecodesHeaderAndArguments) {
    CallMessage call(kCreateLink);
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call.xid(), 0x01020304u);
    EXPECT_EQ(call.rpc_version(), 2u);
    EXPECT_EQ(call.program(), 0x0607AFu);
    EXPECT_EQ(call.version(), 1u);
    EXPECT_EQ(call.procedure(), 10u);
    Create_LinkParms p;
    ASSERT_TRUE(call.arguments(xdr_Create_LinkParms, &p));
    EXPECT_EQ(p.clientId, 7);
    EXPECT_EQ(p.lockDevice, 0);
    EXPECT_EQ(p.lock_timeout, 1000u);
    EXPECT_STREQ(p.device, "inst0");
    // Decoding allocated the device string, which xdr_free releases.
    xdr_free(xdr_proc(xdr_Create_LinkParms), &p);
}

TEST(CallMessage, RefusesWhatIsNoCallOrNoArguments) {
    struct Case {
        const char *what;
        std::string record;
        bool header_ok;
    };
    // Only the last three get past the header. The 2^31 case overwrites the device length word at
    // byte 52 but supplies just 4 bytes, and "a reply" has message type 1.
    const Case cases[] = {
        {"empty", "", false},
        {"a reply", bytes({1, 1, 0, 0, 0, 0}), false},
        {"header cut short", kCreateLink.substr(0, 20), false},
        {"credentials longer than 400 bytes", bytes({1, 0, 2, 0x0607AF, 1, 10, 1, 401}) + std::string(404, 'c'), false},
        {"arguments cut short", kCreateLink.substr(0, kCreateLink.size() - 4), true},
        {"bytes after the arguments", kCreateLink + bytes({0}), true},
        {"a device name of 2^31 bytes", kCreateLink.substr(0, 52) + bytes({0x7fffffff}) + "inst", true},
    };
    for (const Case &c : cases) {
        CallMessage call(c.record);
        EXPECT_EQ(call.ok(), c.header_ok) << c.what;
        Create_LinkParms p;
        EXPECT_FALSE(call.arguments(xdr_Create_LinkParms, &p)) << c.what;
        // p starts uninitialised, so this requires arguments to leave device null on refusal,
        // leaving nothing to free.
        EXPECT_EQ(p.device, nullptr) << c.what;
    }
}

TEST(Replies, SuccessCarriesTheResult) {
    Device_Error e{11};
    // 0x1C is 28 bytes with the last-fragment bit: xid, REPLY 1, MSG_ACCEPTED 0, an empty
    // AUTH_NULL verifier (0, 0), SUCCESS 0, then the error 11.
    EXPECT_EQ(success_reply(0xabcd, xdr_Device_Error, e), bytes({0x8000001C, 0xabcd, 1, 0, 0, 0, 0, 11}));
    Device_ReadResp r{};
    r.error = 0;
    r.reason = 4;
    char data[] = "TAVLO\n";
    r.data.data_len = 6;
    r.data.data_val = data;
    EXPECT_EQ(success_reply(7, xdr_Device_ReadResp, r),
              bytes({0x8000002C, 7, 1, 0, 0, 0, 0, 0, 4, 6}) + "TAVLO\n" + std::string(2, '\0'));
}

TEST(Replies, Errors) {
    EXPECT_EQ(accept_error_reply(5, PROG_UNAVAIL), bytes({0x80000018, 5, 1, 0, 0, 0, 1}));
    // PROG_MISMATCH alone appends a lowest and a highest supported version, both 1.
    EXPECT_EQ(accept_error_reply(5, PROG_MISMATCH), bytes({0x80000020, 5, 1, 0, 0, 0, 2, 1, 1}));
    EXPECT_EQ(accept_error_reply(5, PROC_UNAVAIL), bytes({0x80000018, 5, 1, 0, 0, 0, 3}));
    EXPECT_EQ(accept_error_reply(5, GARBAGE_ARGS), bytes({0x80000018, 5, 1, 0, 0, 0, 4}));
    // Denied rather than accepted: REPLY 1, MSG_DENIED 1, RPC_MISMATCH 0, then RPC versions 2 to
    // 2.
    EXPECT_EQ(rpc_mismatch_reply(9), bytes({0x80000018, 9, 1, 1, 0, 2, 2}));
}

TEST(Calls, DeviceIntrSrq) {
    Device_SrqParms p{};
    char handle[] = "hnd";
    p.handle.handle_len = 3;
    p.handle.handle_val = handle;
    // 0x30 is 48 bytes: CALL 0, RPC version 2, program, version 1, procedure 30, empty credentials
    // and verifier, then the handle length 3 and "hnd" plus one pad byte.
    EXPECT_EQ(call_message(3, 0x0607B1, 1, 30, xdr_proc(xdr_Device_SrqParms), &p),
              bytes({0x80000030, 3, 0, 2, 0x0607B1, 1, 30, 0, 0, 0, 0, 3}) + "hnd" + std::string(1, '\0'));
}

}  // namespace
