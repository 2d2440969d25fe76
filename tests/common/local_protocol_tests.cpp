// The local socket's protocol (common/local_protocol.h) and its socket names (local_place.h): what one side encodes
// the other reads back whole, and bytes that are no message are refused, never read past their end.
#include "tavlo_common/local_place.h"
#include "tavlo_common/local_protocol.h"
#include "tavlo_common/record.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tc = tavlo::common;
namespace tl = tavlo::common::local;

namespace {

// The result is dereferenced without a check, so it is used only with names the quantity table
// has. Decoded requests are compared against these same addresses.
const tc::Quantity &q(tc::Kind kind, const char *name) { return *tc::find_quantity(kind, name); }

tc::Capabilities caps() {
    tc::Capabilities c;
    c.analog = {8, -10, 10};
    c.power = {4, 0, 30, 3};
    c.digital.count = 8;
    return c;
}

// The plan includes channel 4 with an empty settings list, so an empty list must survive the
// encoding as well as a full one.
TEST(LocalProtocol, AnApplyRequestReadsBackWhole) {
    tl::Request r{.op = tl::Op::Apply,
                  .slot = 7,
                  .kind = tc::Kind::Power,
                  .plan = {{2, {{&q(tc::Kind::Power, "volt"), 12.34}, {&q(tc::Kind::Power, "on"), 1}}}, {4, {}}},
                  .caps = caps()};
    tl::Request back = tl::decode_request(tl::encode(r));
    EXPECT_EQ(back.op, tl::Op::Apply);
    EXPECT_EQ(back.slot, 7);
    EXPECT_EQ(back.kind, tc::Kind::Power);
    ASSERT_EQ(back.plan.size(), 2u);
    EXPECT_EQ(back.plan[0].channel, 2u);
    ASSERT_EQ(back.plan[0].settings.size(), 2u);
    EXPECT_EQ(back.plan[0].settings[0].quantity, &q(tc::Kind::Power, "volt"));
    // The exact double comparison requires the encoding to keep every bit of 12.34.
    EXPECT_EQ(back.plan[0].settings[0].value, 12.34);
    EXPECT_EQ(back.plan[0].settings[1].quantity, &q(tc::Kind::Power, "on"));
    EXPECT_EQ(back.plan[1].channel, 4u);
    // caps is optional on the decoded side; it is present here only because the request carried
    // it.
    ASSERT_TRUE(back.caps);
    EXPECT_EQ(back.caps->power.currmax, 3);
    EXPECT_EQ(back.caps->digital.count, 8u);
}

TEST(LocalProtocol, ARecordIsOneRequestAndOneReply) {
    // The parts bitmask must read back unchanged, and record_parts_of turns it into the listed
    // parts in that order.
    tl::Request back = tl::decode_request(tl::encode({.op = tl::Op::Record, .slot = 9, .parts = 0b1010}));
    EXPECT_EQ(back.op, tl::Op::Record);
    EXPECT_EQ(back.slot, 9);
    EXPECT_EQ(back.parts, 0b1010);
    EXPECT_EQ(tc::record_parts_of(back.parts), (std::vector{tc::RecordPart::Power, tc::RecordPart::Board}));
    EXPECT_THROW(tl::decode_request(std::string("\x60\x09\x10", 3)), tl::ProtocolError);  // no part 4

    // The reading leaves supply_3v empty. The second reply drops housekeeping and uptime entirely,
    // and both must stay absent rather than read back as zeros.
    tc::RecordReading r;
    r.channels = {{tc::Kind::Power, 2, {5, 0.25, 0, 30, 3, 1}}};
    r.housekeeping = tc::Housekeeping{5.01, std::nullopt, 25.5};
    r.uptime_s = 12.5;
    auto got = tl::result_of<tc::RecordReading>(tl::reply(r));
    ASSERT_EQ(got.channels.size(), 1u);
    EXPECT_EQ(got.channels[0].values, r.channels[0].values);
    ASSERT_TRUE(got.housekeeping);
    EXPECT_EQ(got.housekeeping->supply_5v, 5.01);
    EXPECT_FALSE(got.housekeeping->supply_3v);
    EXPECT_EQ(got.uptime_s, 12.5);
    auto outputs_only = tl::result_of<tc::RecordReading>(tl::reply(tc::RecordReading{r.channels, {}, {}}));
    EXPECT_FALSE(outputs_only.housekeeping);
    EXPECT_FALSE(outputs_only.uptime_s);
}

TEST(LocalProtocol, ASlewRequestReadsBackWholeAndNoSuchSetpointIsRefused) {
    // This request carries a quantity, a channel list and a rate, unlike the Apply request's plan.
    tl::Request r{.op = tl::Op::SetSlew, .slot = 9, .kind = tc::Kind::Power,
                  .quantity = &q(tc::Kind::Power, "curr"), .channels = {1, 3}, .rate = 0.25};
    std::string bytes = tl::encode(r);
    tl::Request back = tl::decode_request(bytes);
    EXPECT_EQ(back.op, tl::Op::SetSlew);
    EXPECT_EQ(back.slot, 9);
    EXPECT_EQ(back.kind, tc::Kind::Power);
    EXPECT_EQ(back.quantity, &q(tc::Kind::Power, "curr"));
    EXPECT_EQ(back.channels, (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(back.rate, 0.25);
    EXPECT_STREQ(tl::op_name(back.op), "set_slew");
    // One byte short or one byte extra both throw, so decoding needs the message to end exactly
    // where its last field does.
    EXPECT_THROW(tl::decode_request(bytes.substr(0, bytes.size() - 1)), tl::ProtocolError);
    EXPECT_THROW(tl::decode_request(bytes + "x"), tl::ProtocolError);
    bytes[3] = 9;  // power's quantities end at 5
    EXPECT_THROW(tl::decode_request(bytes), tl::ProtocolError);
}

TEST(LocalProtocol, BytesThatAreNoRequestAreRefused) {
    // A valid encoding serves as the base for the cut and extended cases below.
    std::string read_channels =
        tl::encode({.op = tl::Op::ReadChannels, .slot = 5, .kind = tc::Kind::Analog, .channels = {1, 2}});
    struct Case {
        const char *what;
        std::string bytes;
    };
    // The hand-written strings pass an explicit length so that their zero bytes count as content
    // and do not end the string.
    for (const Case &c : {
             Case{"empty", ""},
             Case{"an unknown operation", std::string(1, char(99))},
             Case{"cut short", read_channels.substr(0, read_channels.size() - 1)},
             Case{"bytes after the end", read_channels + "x"},
             Case{"no such kind", std::string("\x0a\x05\x07\x00\x00\x00\x00", 7)},
             Case{"channel 0", std::string("\x0a\x05\x00\x01\x00\x00\x00\x00\x00\x00\x00", 11)},
             Case{"a count far beyond the message", std::string("\x0a\x05\x00\xff\xff\xff\xff", 7)},
             Case{"quantity 9 of analog", std::string("\x09\x05\x00\x09\x01\x00\x00\x00", 8)},
         }) {
        // Every case must throw ProtocolError, including the one whose count claims more items
        // than the message holds, so nothing is read past the end.
        EXPECT_THROW(tl::decode_request(c.bytes), tl::ProtocolError) << c.what;
    }
}

TEST(LocalProtocol, AnErrorArrivesAsItWasThrown) {
    // The fields are the function name, a code, the board's message and the I/O message. The 0xff
    // byte checks that messages pass through as raw bytes.
    tc::CallError call{"TAVLO_SetPowerState", 3, "no acknowledge\xff", "slot 05h is empty"};
    tc::Error calls({call, call}, "2 calls failed turning off");
    try {
        // ok_of rethrows the carried Error, keeping its fault, text and every CallError in order.
        tl::ok_of(tl::reply_error(calls));
        FAIL() << "no error";
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::Call);
        EXPECT_STREQ(e.what(), "2 calls failed turning off");
        ASSERT_EQ(e.calls().size(), 2u);
        EXPECT_EQ(e.calls()[1].message, "no acknowledge\xff");  // a board's bytes as they are
        EXPECT_EQ(e.calls()[1].io_message, "slot 05h is empty");
    }
    // A value of 11 lies outside the limits -10..10. The refusal's fields and the exit status of 2
    // must arrive unchanged.
    tc::Refusal refusal{1, "volt", false, "min", "max", 11, -10, 10};
    try {
        tl::result_of<double>(tl::reply_error(tc::Error(refusal, "refused")));
        FAIL() << "no error";
    } catch (const tc::Error &e) {
        ASSERT_TRUE(e.refusal());
        EXPECT_EQ(e.refusal()->upper, "max");
        EXPECT_EQ(e.refusal()->value, 11);
        EXPECT_EQ(e.exit_status(), 2);
    }
    try {
        // An Ambiguous fault must carry its slot list through the reply.
        tl::result_of<std::vector<uint8_t>>(tl::reply_error(tc::Error(tc::Fault::Ambiguous, "several", {5, 7})));
        FAIL() << "no error";
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::Ambiguous);
        EXPECT_EQ(e.slots(), (std::vector<uint8_t>{5, 7}));
    }
}

TEST(LocalProtocol, ResultsReadBackWhole) {
    std::vector<tc::ChannelReading> readings{{tc::Kind::Analog, 3, {1.5, -10, 10, 1}}};
    // The reading's values are compared as a whole vector, so their count and order must survive.
    auto back = tl::result_of<std::vector<tc::ChannelReading>>(tl::reply(readings));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].channel, 3u);
    EXPECT_EQ(back[0].values, readings[0].values);
    tc::Housekeeping hk{5.012, std::nullopt, 25.0};
    tc::Housekeeping hk_back = tl::result_of<tc::Housekeeping>(tl::reply(hk));
    EXPECT_EQ(hk_back.supply_5v, hk.supply_5v);
    EXPECT_FALSE(hk_back.supply_3v);
    tc::OffReport report;
    report.switched_off = {"power 1"};
    report.failures = {{"TAVLO_SetPowerState", 3, "m", "io"}};
    report.failed_what = {"power 2"};
    tc::OffReport report_back = tl::result_of<tc::OffReport>(tl::reply(report));
    // failure_text stands in for comparing each failure field separately.
    EXPECT_EQ(report_back.failure_text(), report.failure_text());
    EXPECT_EQ(report_back.switched_off, report.switched_off);
    // A reply of another operation's shape is no answer.
    EXPECT_THROW(tl::result_of<tc::Capabilities>(tl::reply(1.5)), tl::ProtocolError);
    // A reading with another kind's count of values is none either.
    EXPECT_THROW(tl::result_of<std::vector<tc::ChannelReading>>(
                     tl::reply(std::vector<tc::ChannelReading>{{tc::Kind::Power, 1, {1.0}}})),
                 tl::ProtocolError);
}

// A sequence's operations: the file's text and the step mode out, its status back.
TEST(LocalProtocol, SequenceOperationsReadBackWhole) {
    // The text travels byte for byte, including its newlines, together with the step mode.
    tl::Request run{.op = tl::Op::SequenceRun, .slot = 7, .text = "dwell_s,analog1.volt\n1,2\n", .mode = 1};
    tl::Request back = tl::decode_request(tl::encode(run));
    EXPECT_EQ(back.op, tl::Op::SequenceRun);
    EXPECT_EQ(back.slot, 7);
    EXPECT_EQ(back.text, run.text);
    EXPECT_EQ(back.mode, 1);
    // Requests built with only a few fields still round trip: an abort with a mode, and a trigger
    // with nothing else.
    EXPECT_EQ(tl::decode_request(tl::encode({.op = tl::Op::SequenceAbort, .mode = 2})).mode, 2);
    EXPECT_EQ(tl::decode_request(tl::encode({.op = tl::Op::SequenceTrigger})).op, tl::Op::SequenceTrigger);
    std::string cut = tl::encode(run);
    EXPECT_THROW(tl::decode_request(cut.substr(0, cut.size() - 1)), tl::ProtocolError);
    EXPECT_THROW(tl::decode_request(std::string(1, char(36))), tl::ProtocolError);

    // steps_run exceeds 32 bits, so the encoding must carry it whole.
    tl::SequenceStatus st{.running = false, .steps_run = 12345678901, .total = 20, .aborted = true, .restored = true};
    tl::SequenceStatus got = tl::result_of<tl::SequenceStatus>(tl::reply(st));
    EXPECT_EQ(got.running, false);
    EXPECT_EQ(got.steps_run, 12345678901u);
    EXPECT_EQ(got.total, 20u);
    EXPECT_TRUE(got.aborted && got.restored);
}

// Different spellings of the same bus must give the same socket name, so every client finds one
// server. A sim port without shared, or a USB port, gets no socket at all.
TEST(LocalPlace, EverySpellingOfABusHasOneSocket) {
    struct Case {
        const char *port;
        const char *name;  // nullptr: no socket
    };
    for (const Case &c : {
             Case{nullptr, "sim-default.sock"},
             Case{"", "sim-default.sock"},
             Case{"sim:shared", "sim-default.sock"},
             Case{"sim:slot=3,shared=lab_2,analog=2", "sim-lab_2.sock"},
             Case{"sim", nullptr},
             Case{"sim:slot=5", nullptr},
             Case{"/dev/i2c-1", "i2c-1.sock"},
             Case{"/dev/i2c-1,addr=0x48", "i2c-1.sock"},
             Case{"i2c-1:slotreg=0x70", "i2c-1.sock"},
             Case{"i2c:1", "i2c-1.sock"},
             Case{"i2c:slots=2:i2c-3,1:/dev/i2c-2,3:4,addr=0x41", "i2c-2+i2c-3+i2c-4.sock"},
             Case{"usb:1", nullptr},
         }) {
        std::optional<std::string> name = tl::socket_name(c.port);
        // The port can be null, so the failure message substitutes text for it.
        if (c.name)
            EXPECT_EQ(name, c.name) << (c.port ? c.port : "(null)");
        else
            EXPECT_FALSE(name) << c.port;
    }
}

TEST(LocalPlace, TheVariableNamesTheOneFolder) {
    // While the variable is set, it names the only folder searched. unsetenv then restores the
    // environment for the checks below and for later tests.
    setenv(tl::kFolderVariable, "/tmp/here", 1);
    EXPECT_EQ(tl::search_folders(), std::vector<std::string>{"/tmp/here"});
    unsetenv(tl::kFolderVariable);
    std::vector<std::string> folders = tl::search_folders();
    ASSERT_FALSE(folders.empty());
    // With the variable unset, the list includes the user's folder and ends with the service
    // folder.
    EXPECT_EQ(folders.back(), tl::kServiceFolder);  // the user's own server first, the service's last
    EXPECT_NE(std::find(folders.begin(), folders.end(), tl::user_folder()), folders.end());
}

}  // namespace
