// Record marking and RPC messages of the VXI-11 channels, against the byte layouts of ONC RPC (RFC 5531) and XDR.
#include "link_numbers.h"
#include "rpc_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

using namespace tavlo::vxi11;

namespace {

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
    for (size_t step : {1u, 3u, 4u, 7u, 100u}) {
        RecordReader reader(1024);
        std::vector<std::string> got;
        for (size_t at = 0; at < stream.size(); at += step) {
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, step)));
            while (auto r = reader.next()) got.push_back(*r);
        }
        EXPECT_EQ(got, (std::vector<std::string>{"abcdefghi", "jk"})) << "pieces of " << step;
        EXPECT_EQ(reader.records(), 0u);
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

// records() counts records, not their bytes: a connection reads ahead up to 8 calls, and with a count of bytes
// one queued call of 8 bytes or more stopped its reading (a client that went away while a call of it waited was
// not noticed until the wait ended; found by fuzz_vxi11_link).
TEST(RecordReader, CountsRecords) {
    RecordReader reader(1024);
    ASSERT_TRUE(reader.feed(bytes({0x80000028}) + std::string(40, 'a') + bytes({0x80000003}) + "xyz" +
                            bytes({0x80000000})));
    EXPECT_EQ(reader.records(), 3u);
    EXPECT_EQ(reader.next(), std::string(40, 'a'));
    EXPECT_EQ(reader.records(), 2u);
    EXPECT_EQ(reader.next(), "xyz");
    EXPECT_EQ(reader.next(), "");
    EXPECT_EQ(reader.records(), 0u);
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(RecordReader, RefusesARecordBeyondTheLimit) {
    RecordReader reader(8);
    EXPECT_TRUE(reader.feed(bytes({0x80000008}) + "12345678"));
    EXPECT_EQ(reader.next(), "12345678");
    // Nine bytes in fragments of five and four: refused as soon as the header says so.
    EXPECT_TRUE(reader.feed(bytes({5}) + "12345"));
    EXPECT_FALSE(reader.feed(bytes({0x80000004})));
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
    xdr_free(xdr_proc(xdr_Create_LinkParms), &p);
}

TEST(CallMessage, RefusesWhatIsNoCallOrNoArguments) {
    struct Case {
        const char *what;
        std::string record;
        bool header_ok;
    };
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
        EXPECT_EQ(p.device, nullptr) << c.what;
    }
}

TEST(Replies, SuccessCarriesTheResult) {
    Device_Error e{11};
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
    EXPECT_EQ(accept_error_reply(5, PROG_MISMATCH), bytes({0x80000020, 5, 1, 0, 0, 0, 2, 1, 1}));
    EXPECT_EQ(accept_error_reply(5, PROC_UNAVAIL), bytes({0x80000018, 5, 1, 0, 0, 0, 3}));
    EXPECT_EQ(accept_error_reply(5, GARBAGE_ARGS), bytes({0x80000018, 5, 1, 0, 0, 0, 4}));
    EXPECT_EQ(rpc_mismatch_reply(9), bytes({0x80000018, 9, 1, 1, 0, 2, 2}));
}

TEST(Replies, AuthError) { EXPECT_EQ(auth_error_reply(6, AUTH_BADCRED), bytes({0x80000014, 6, 1, 1, 1, 1})); }

// A call of another RPC version decodes as far as its xid, so it can be told RFC 5531's RPC_MISMATCH (2..2);
// libtirpc's xdr_callmsg alone refuses it whole, and such a call went unanswered.
TEST(CallMessage, AnotherRpcVersionGetsItsMismatchReply) {
    for (uint32_t version : {0u, 1u, 3u, 0xffffffffu}) {
        std::string record = bytes({77, 0, version, 0x0607AF, 1, 10, 0, 0, 0, 0});
        CallMessage call(record);
        ASSERT_TRUE(call.ok()) << version;
        EXPECT_EQ(call.xid(), 77u);
        EXPECT_EQ(call.rpc_version(), version);
        Create_LinkParms p;
        EXPECT_FALSE(call.arguments(xdr_Create_LinkParms, &p));
        EXPECT_FALSE(call.no_arguments());
        EXPECT_FALSE(call.argument_word(0));
        EXPECT_EQ(refusal(call, 0x0607AF, 1), bytes({0x80000018, 77, 1, 1, 0, 2, 2})) << version;
    }
    // Only the three words: still answered.
    CallMessage bare(bytes({78, 0, 3}));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(refusal(bare, 0x0607AF, 1), bytes({0x80000018, 78, 1, 1, 0, 2, 2}));
    // A reply of another version is still no call.
    EXPECT_FALSE(CallMessage(bytes({79, 1, 3})).ok());
}

// AUTH_NONE and AUTH_SYS are taken; any other flavor (AUTH_DH 3, RPCSEC_GSS 6, ...) is refused before the call
// runs, with AUTH_ERROR and AUTH_BADCRED.
TEST(CallMessage, CredentialsOtherThanNoneAndSysAreRefused) {
    // AUTH_SYS: stamp, machine name "lab", uid, gid, no further gids.
    std::string sys = bytes({1, 24, 9, 3}) + "lab" + std::string(1, '\0') + bytes({1000, 1000, 0});
    std::string args = kCreateLink.substr(40);
    struct Case {
        std::string cred;
        bool taken;
    };
    const Case cases[] = {
        {bytes({0, 0}), true},
        {sys, true},
        {bytes({2, 4, 0}), false},
        {bytes({3, 8, 1, 2}), false},
        {bytes({6, 4, 9}), false},
        {bytes({0x7fffffff, 0}), false},
    };
    for (const Case &c : cases) {
        std::string record = bytes({5, 0, 2, 0x0607AF, 1, 10}) + c.cred + bytes({0, 0}) + args;
        CallMessage call(record);
        ASSERT_TRUE(call.ok());
        if (c.taken) {
            EXPECT_EQ(refusal(call, 0x0607AF, 1), std::nullopt) << call.credential_flavor();
            Create_LinkParms p;
            ASSERT_TRUE(call.arguments(xdr_Create_LinkParms, &p));
            EXPECT_STREQ(p.device, "inst0");
            xdr_free(xdr_proc(xdr_Create_LinkParms), &p);
        } else {
            EXPECT_EQ(refusal(call, 0x0607AF, 1), bytes({0x80000014, 5, 1, 1, 1, 1})) << call.credential_flavor();
        }
    }
    // The order of RFC 5531: the RPC version before the credentials, the credentials before the program.
    CallMessage wrong_program(bytes({5, 0, 2, 0x0607B0, 1, 1}) + bytes({3, 0, 0, 0}));
    EXPECT_EQ(refusal(wrong_program, 0x0607AF, 1), bytes({0x80000014, 5, 1, 1, 1, 1}));
    CallMessage other_version(bytes({5, 0, 2, 0x0607AF, 2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(refusal(other_version, 0x0607AF, 1), bytes({0x80000020, 5, 1, 0, 0, 0, 2, 1, 1}));
    CallMessage other_program(bytes({5, 0, 2, 0x0607B0, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(refusal(other_program, 0x0607AF, 1), bytes({0x80000018, 5, 1, 0, 0, 0, 1}));
}

// The arguments' words as sent: create_link's device name length, which a NUL inside the name cannot hide.
TEST(CallMessage, ArgumentWords) {
    CallMessage call(kCreateLink);
    EXPECT_EQ(call.argument_word(0), 7u);
    EXPECT_EQ(call.argument_word(2), 1000u);
    EXPECT_EQ(call.argument_word(3), 5u);
    EXPECT_EQ(call.argument_word(5), 0x30000000u);  // "0" and its padding
    EXPECT_EQ(call.argument_word(6), std::nullopt);
    EXPECT_EQ(call.argument_word(size_t(1) << 62), std::nullopt);
    std::string junk = bytes({1, 0, 2, 0x0607AF, 1, 10, 0, 0, 0, 0, 7, 0, 0, 10}) + std::string("inst0\0junk", 10) +
                       std::string(2, '\0');
    CallMessage with_nul(junk);
    Create_LinkParms p;
    ASSERT_TRUE(with_nul.arguments(xdr_Create_LinkParms, &p));
    EXPECT_STREQ(p.device, "inst0");  // what strcmp would see
    EXPECT_EQ(with_nul.argument_word(3), 10u);
    xdr_free(xdr_proc(xdr_Create_LinkParms), &p);
}

// Link numbers: in 1 .. 2^31 - 1, none twice, in no order a client could follow, another order each start.
TEST(LinkNumbers, RandomNonRepeatingPositive32BitLongs) {
    LinkNumbers numbers;
    constexpr size_t kCount = 1 << 20;
    std::vector<uint32_t> seen;
    seen.reserve(kCount);
    size_t successors = 0;
    for (size_t i = 0; i < kCount; ++i) {
        uint32_t n = numbers.next();
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 0x7fffffffu);
        if (!seen.empty() && n == seen.back() + 1) ++successors;
        seen.push_back(n);
    }
    EXPECT_LT(successors, 4u);
    std::vector<uint32_t> first(seen.begin(), seen.begin() + 16);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a number came twice";
    // Spread over the whole range, not bunched at its start.
    EXPECT_GT(seen[kCount / 2], 0x30000000u);
    EXPECT_LT(seen[kCount / 2], 0x50000000u);
    LinkNumbers other;
    std::vector<uint32_t> second;
    for (int i = 0; i < 16; ++i) second.push_back(other.next());
    EXPECT_NE(first, second);
}

// The permutation with fixed keys over a small stretch: the same keys give the same numbers (a bijection, keyed).
TEST(LinkNumbers, SameKeysSameNumbers) {
    LinkNumbers::Keys keys{1, 2, 3, 4, 5, 6, 7, 8};
    LinkNumbers a(keys), b(keys);
    std::unordered_set<uint32_t> numbers;
    for (int i = 0; i < 100000; ++i) {
        uint32_t n = a.next();
        EXPECT_EQ(n, b.next());
        EXPECT_TRUE(numbers.insert(n).second);
    }
}

TEST(Calls, DeviceIntrSrq) {
    Device_SrqParms p{};
    char handle[] = "hnd";
    p.handle.handle_len = 3;
    p.handle.handle_val = handle;
    EXPECT_EQ(call_message(3, 0x0607B1, 1, 30, xdr_proc(xdr_Device_SrqParms), &p),
              bytes({0x80000030, 3, 0, 2, 0x0607B1, 1, 30, 0, 0, 0, 0, 3}) + "hnd" + std::string(1, '\0'));
}

}  // namespace
