// A connection's instrument logic without sockets, on a private simulated bus:
// bytes in, replies out.
#include "protection/protection.h"
#include "scpi/session.h"

#include "tavlo_common/board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>

using tavlo::scpi::Session;

namespace {

// Fixture for one simulated board in slot 5. The io_context is declared before the instrument, so
// it is built first and destroyed last, and the instrument is built from it.
class SessionTest : public ::testing::Test {
protected:
    // Tests call this again with more options to replace the default board with one that has other
    // channel counts, missing readings or a failing call.
    void open(const char *port) { tavlo::common::open_adapter(std::string(port)); }
    // Opens the same slot 5 that the instrument is given below.
    void SetUp() override { open("sim:slot=5"); }

    // One feed call, with everything it answers. As the first test shows, feed completes each
    // command before it returns, so the reply is whole.
    std::string run(Session &s, std::string_view bytes) {
        std::string out;
        s.feed(bytes, out);
        return out;
    }

    boost::asio::io_context io;
    // The last argument is false here and true in ReadOnlyRefusesChanges, where changes are
    // refused.
    tavlo::server::Instrument instrument{io, 5, false};
};

// One input and the exact bytes it must produce. An empty reply means the line answered nothing,
// for example because an error stopped it.
struct Exchange {
    const char *in;
    const char *out;
};

// A list runs on the loop; *OPC? waits for its end without holding the loop, the step of a connection returning
// until when_ready() resumes it. Under feed(), with no loop to end the list, it completes at once.
TEST_F(SessionTest, OpcWaitsForTheListsEndOnTheLoop) {
    Session s(instrument);
    // Two list points on channel 1, 10 ms each. Under feed, *OPC? answers 1 at once, and the
    // operation condition reads 8 while the list runs.
    EXPECT_EQ(run(s, "ANAL:LIST:VOLT 1,2,(@1);:LIST:DWEL 0.01;:INIT;*OPC?;:STAT:OPER:COND?\n"), "1;8\n");
    // The list must still be running, so the second session's *OPC? has something to wait for.
    ASSERT_TRUE(instrument.sequencer().running());

    Session other(instrument);
    std::string out;
    // take only queues the input; each step runs what it can.
    other.take("*OPC?;:ANAL:VOLT? (@1)\n");
    other.step(out);
    // Both true: *OPC? holds the session, and the rest of its line, the voltage query, is still
    // pending.
    EXPECT_TRUE(other.waiting());
    EXPECT_TRUE(other.line_waiting());
    other.step(out);  // nothing runs while it waits
    EXPECT_EQ(out, "");
    bool resumed = false;
    // Not called at once, because the list is still running.
    other.when_ready([&] { resumed = true; });
    EXPECT_FALSE(resumed);
    io.run_for(std::chrono::seconds(2));  // the list's two steps and its end
    ASSERT_TRUE(resumed);
    // The list has ended, so the callback that ran was the one for the list's end.
    EXPECT_FALSE(instrument.sequencer().running());
    while (other.line_waiting()) other.step(out);
    // The voltage query runs only after the wait and reads the list's last point, 2 V.
    EXPECT_EQ(out, "1;2.00\n");
}

// Worked numbers: *SRE 255 reads back 191 because IEEE 488.2 keeps bit 6 (64) out of the enable.
// After BOGUS? the status byte is 4 (error queue) + 32 (event summary, since *ESE 36 enables
// command error 32) + 64 (MSS) = 100. Reading *ESR? clears it, leaving 4 + 64 = 68.
TEST_F(SessionTest, Transcript) {
    // Each line's replies, in order, on one session.
    const Exchange steps[] = {
        {"*IDN?\n", "TAVLO,4711001,0,1.05\n"},
        {"*CLS;*ESR?\n", "0\n"},
        {"*ESE 36;*ESE?;*SRE 255;*SRE?\n", "36;191\n"},
        {"SYST:ERR?\n", "0,\"No error\"\n"},
        {"*OPC;*ESR?;*OPC?\n", "1;1\n"},
        {"BOGUS?\n", ""},
        {"*STB?\n", "100\n"},          // queue not empty, ESB (CME enabled), MSS
        {"*ESR?;*STB?\n", "32;68\n"},  // the queue bit alone, enabled in SRE
        {"*CLS;*STB?;SYST:ERR:COUN?\n", "0;0\n"},
        {"ANAL:VOLT 2,(@1);VOLT? (@1);STAT ON,(@1);STAT? (@1)\n", "2.00;1\n"},  // tree rule
        {"ANAL:VOLT 1,(@1);:SYST:VERS?;SLOT?\n", "1999.0;5\n"},
        {"ANAL:VOLT\n", ""},
        {"SYST:ERR?\n", "-109,\"Missing parameter;a value and a channel list such as (@1) are needed\"\n"},
        {"ANAL:VOLT 1,(@1),3\n", ""},
        {"SYST:ERR?\n", "-108,\"Parameter not allowed;at most 2 expected\"\n"},
        {"ANAL:VOLT 1\n", ""},
        {"SYST:ERR?\n", "-109,\"Missing parameter;a channel list such as (@1) is needed\"\n"},
        {"*IDN? 1\n", ""},
        {"SYST:ERR?\n", "-108,\"Parameter not allowed;no parameter expected\"\n"},
        {"*OPC?;BAD;*OPC?\n", "1\n"},  // nothing after an error runs
        {"SYST:ERR?\n", "-113,\"Undefined header;BAD\"\n"},
        {"ANAL:VOLT \"a\",(@1)\n", ""},
        {"SYST:ERR?\n", "-104,\"Data type error;'\"\"a\"\"' where a number belongs\"\n"},  // quotes doubled
        {"\n\r\n;;\n", ""},
    };
    // One session for the whole transcript: the error queue, ESR, ESE and SRE carry from each line
    // to the next.
    Session s(instrument);
    for (const Exchange &e : steps) EXPECT_EQ(run(s, e.in), e.out) << e.in;
}

// The parameter count is checked before the command runs; each case leaves exactly one error.
TEST_F(SessionTest, ParameterCountsComeFromTheCommandTable) {
    const Exchange cases[] = {
        {"*CLS 1", "-108,\"Parameter not allowed;no parameter expected\""},
        {"*ESE", "-109,\"Missing parameter;one parameter expected\""},
        {"*ESE 1,2", "-108,\"Parameter not allowed;at most 1 expected\""},
        {"*ESE? 1", "-108,\"Parameter not allowed;no parameter expected\""},
        {"SYST:SLOT", "-109,\"Missing parameter;one parameter expected\""},
        {"MEAS:TEMP? 1", "-108,\"Parameter not allowed;no parameter expected\""},
        {"ANAL:VOLT (@1)", "-109,\"Missing parameter;a value is needed before the channel list\""},
        {"POW:STAT? (@1),(@2)", "-108,\"Parameter not allowed;at most 1 expected\""},
        {"ROUT:CLOS", "-109,\"Missing parameter;one parameter expected\""},
        {"ROUT:OPEN (@1),(@2)", "-108,\"Parameter not allowed;at most 1 expected\""},
        {"ROUT:OPEN? (@1),(@2)", "-108,\"Parameter not allowed;at most 1 expected\""},
    };
    Session s(instrument);
    for (const Exchange &e : cases) {
        // The appended *OPC? would answer 1 if anything after the failing command still ran.
        EXPECT_EQ(run(s, std::string(e.in) + ";*OPC?\n"), "") << e.in;  // nothing after the error runs
        // The error count read after the error shows 0, so the queue held that single error.
        EXPECT_EQ(run(s, "SYST:ERR?;ERR:COUN?\n"), std::string(e.out) + ";0\n") << e.in;
    }
}

TEST_F(SessionTest, LinesSplitAnywhereAndManyInOneChunk) {
    Session s(instrument);
    std::string out;
    // One byte per feed, with a CR before the LF. Nothing answers until the LF ends the line.
    for (char c : std::string("*OPC?;SYST:SLOT?\r\n")) s.feed(std::string_view(&c, 1), out);
    EXPECT_EQ(out, "1;5\n");
    std::string many;
    // A hundred lines in one chunk. The second command, SLOT?, resolves under SYST by the tree
    // rule, so each line answers its own number 0..99.
    for (int i = 0; i < 100; ++i) many += "SYST:SLOT " + std::to_string(i) + ";SLOT?\n";
    std::string want;
    for (int i = 0; i < 100; ++i) want += std::to_string(i) + "\n";
    EXPECT_EQ(run(s, many), want);
}

TEST_F(SessionTest, OverLongLineDiscardedUpToItsEnd) {
    Session s(instrument);
    std::string out;
    // The line begins with a query that would answer if the line ran.
    s.feed("*OPC?;", out);
    // 70 KiB of one line, beyond the 64 KiB limit.
    for (int i = 0; i < 70; ++i) s.feed(std::string(1024, 'x'), out);
    // This text still belongs to the discarded line, up to its LF. Only the next line's *OPC?
    // answers.
    s.feed("still the same line\n*OPC?\n", out);
    EXPECT_EQ(out, "1\n");
    // One -223 error for the whole line, then the queue is empty.
    EXPECT_EQ(run(s, "SYST:ERR?;ERR?\n"), "-223,\"Too much data;line longer than 64 KiB, discarded\";0,\"No error\"\n");
    // 16 is the execution error bit of the event status register, set by the -223 error.
    EXPECT_EQ(run(s, "*ESR?\n"), "16\n");
}

TEST_F(SessionTest, ErrorQueueKeeps32AndMarksOverflow) {
    Session s(instrument);
    // Forty errors, one line each.
    for (int i = 0; i < 40; ++i) run(s, "BOGUS" + std::to_string(i) + "\n");
    // The count stops at 32.
    EXPECT_EQ(run(s, "SYST:ERR:COUN?\n"), "32\n");
    // The first 31 errors keep their place and order. The 32nd slot holds -350, and errors 32..40
    // are lost.
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(run(s, "SYST:ERR?\n"), "-113,\"Undefined header;BOGUS" + std::to_string(i) + "\"\n");
    EXPECT_EQ(run(s, "SYST:ERR?\n"), "-350,\"Queue overflow\"\n");
    EXPECT_EQ(run(s, "SYST:ERR?\n"), "0,\"No error\"\n");
}

TEST_F(SessionTest, RefusedBeforeAnythingIsSent) {
    Session s(instrument);
    // Lowers channel 2's upper limit to 3 V, then sets 1 V on both channels. There is no reply and
    // no error.
    EXPECT_EQ(run(s, "ANAL:VOLT:LIM:UPP 3,(@2);:ANAL:VOLT 1,(@1:2)\n"), "");
    // 4 V is fine on channel 1 but beyond channel 2's maximum: neither is set.
    EXPECT_EQ(run(s, "ANAL:VOLT 4,(@1,2)\nANAL:VOLT? (@1,2)\n"), "1.00,1.00\n");
    // The limits named are the channel's own: the default -10 V and the 3 V set above.
    EXPECT_EQ(run(s, "SYST:ERR?\n"),
              "-222,\"Data out of range;analog channel 2: volt=4.00 V is outside the channel's limits -10.00..3.00 V "
              "(min..max)\"\n");
    // The power current is checked against the board's limits; the power channels have no
    // per-channel limit here.
    EXPECT_EQ(
        run(s, "POW:CURR 3.5,(@1)\nSYST:ERR?\n"),
        "-222,\"Data out of range;power channel 1: curr=3.500 A is outside the board's limits 0.000..3.000 A\"\n");
    // MAX resolves per channel, to each channel's own upper limit: 10 V on channel 1, 3 V on
    // channel 2.
    EXPECT_EQ(run(s, "ANAL:VOLT MAX,(@1:2);VOLT? (@1:2)\n"), "10.00,3.00\n");
    // MIN resolves to the -10 V default lower limit.
    EXPECT_EQ(run(s, "ANAL:VOLT:LIM:LOW MIN,(@1);LOW? (@1)\n"), "-10.00\n");
}

TEST_F(SessionTest, ChannelCountsOfTheBoard) {
    // A board with 2 analog, 1 power and 3 digital channels.
    open("sim:slot=5,analog=2,power=1,digital=3");
    Session s(instrument);
    // A query without a channel list reads every channel of its kind, in order.
    EXPECT_EQ(run(s, "ANAL:VOLT?;:POW:STAT?;:ROUT:CLOS?\n"), "0.00,0.00;0;0,0,0\n");
    // The whole range is refused because channel 4 does not exist.
    EXPECT_EQ(run(s, "ROUT:CLOS (@3:4)\nSYST:ERR?\n"),
              "-222,\"Data out of range;no digital channel 4: the board has digital channels 1..3\"\n");
    // Channel numbers start at 1, so 0 is refused as well.
    EXPECT_EQ(run(s, "ROUT:CLOS? (@0)\nSYST:ERR?\n"),
              "-222,\"Data out of range;no digital channel 0: the board has digital channels 1..3\"\n");
}

TEST_F(SessionTest, MissingReadingsAreScpiNan) {
    // The 5 V and temperature readings are missing on this board.
    open("sim:slot=5,na=5v,na=temp");
    Session s(instrument);
    std::string out = run(s, "MEAS:SUPP?;TEMP?\n");
    // 9.91E+37 is the SCPI not-a-number value. Nine characters cover the first value and its
    // comma.
    EXPECT_EQ(out.substr(0, 9), "9.91E+37,");
    // The last ten characters are the semicolon, the temperature value and the LF.
    EXPECT_EQ(out.substr(out.size() - 10), ";9.91E+37\n");
}

TEST_F(SessionTest, FailedBoardCallIsAPositiveCodeWithTheTexts) {
    // The fail option makes a board call fail inside the simulation.
    open("sim:slot=5,fail=cmd:0x38");
    Session s(instrument);
    // The capability query fails, so the line's last *OPC? never runs.
    EXPECT_EQ(run(s, "*OPC?;SYST:CAP:ANAL?;*OPC?\n"), "1\n");
    // The error's code is the call's status, 3, and its text carries every layer's message.
    EXPECT_EQ(run(s, "SYST:ERR?\n"),
              "3,\"TAVLO_GetAnalogCapability failed with status 3: KORVAN_Receive: no acknowledge from device 1 in "
              "slot 05h (I/O: simulated fault (fail=cmd:0x38))\"\n");
    // ESR 8 is the device-dependent error bit, set by the failed call.
    EXPECT_EQ(run(s, "*ESR?;*TST?\n"), "8;0\n");  // the self-test reads no capability
}

TEST_F(SessionTest, SelfTestAndSlotOfTheConnection) {
    Session s(instrument);
    // The slot belongs to the session. *TST? answers 0 on slot 5 but 1 on slot 6, where no board
    // was opened.
    EXPECT_EQ(run(s, "*TST?;SYST:SLOT 6;*TST?;SYST:SLOT?\n"), "0;1;6\n");
    Session other(instrument);
    // A new session starts on the instrument's slot 5, untouched by the other session's change.
    EXPECT_EQ(run(other, "SYST:SLOT?;*TST?\n"), "5;0\n");
    // A slot number must fit 0..255.
    EXPECT_EQ(run(s, "SYST:SLOT 256\nSYST:ERR?\n"), "-222,\"Data out of range;256 is outside 0..255\"\n");
}

TEST_F(SessionTest, ResetSwitchesOffAndKeepsSetpoints) {
    Session s(instrument);
    // Switches on an analog channel at 2.5 V, four power channels and eight digital channels.
    run(s, "ANAL:VOLT 2.5,(@3);STAT ON,(@3)\nPOW:STAT ON,(@1:4)\nROUT:CLOS (@1:8)\n");
    // After *RST every output reads off, but channel 3's 2.5 V setpoint is kept.
    EXPECT_EQ(run(s, "*RST;ANAL:STAT? (@3);VOLT? (@3);:POW:STAT?;:ROUT:CLOS?\n"), "0;2.50;0,0,0,0;0,0,0,0,0,0,0,0\n");
}

TEST_F(SessionTest, ReadOnlyRefusesChanges) {
    // A read-only instrument on the same loop.
    tavlo::server::Instrument ro(io, 5, true);
    Session s(ro);
    // SYST:SLOT is allowed, since it only changes the session's slot. *RST is refused, so the last
    // *OPC? never runs.
    EXPECT_EQ(run(s, "SYST:SLOT 5;*OPC?;*RST;*OPC?\n"), "1\n");
    // 16 is the execution error bit, set by the -203 error.
    EXPECT_EQ(run(s, "SYST:ERR?;*ESR?\n"), "-203,\"Command protected;the server is read-only\";16\n");
    // The state change is refused, so the channel still reads off.
    EXPECT_EQ(run(s, "ANAL:STAT 1,(@1)\nANAL:STAT? (@1)\n"), "0\n");
}

}  // namespace

// The server's protection seen from sessions: the trip's error in every live session (a closed one is
// forgotten), the QUEStionable bits and their enable, refusal while tripped.
TEST_F(SessionTest, ProtectionTripReachesEveryOpenSession) {
    // Read through the instrument, which each session shares.
    const tavlo::server::Protection &protection = instrument.protection();
    // This session enables only QUEStionable bit 4 (16), not bit 9 (512), which the trip sets.
    Session a(instrument), masked(instrument);
    // Kept on the heap so it can be destroyed before the trip.
    auto gone = std::make_unique<Session>(instrument);
    EXPECT_EQ(run(masked, "STAT:QUES:ENAB 16;ENAB?\n"), "16\n");
    // Watchdog on, with a delay of 1 s. The power output gives the safe state something to switch
    // off.
    EXPECT_EQ(run(a, "POW:STAT ON,(@1);:OUTP:PROT:WDOG:DEL 1;STAT ON;:OUTP:PROT:WDOG?\n"), "1\n");
    gone.reset();  // a session closed before the trip must not be reached
    // 1.3 s with no command passes the 1 s delay and trips the protection.
    io.run_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(protection.tripped());
    const char *trip =
        "100,\"protection tripped, WDOG: no command from any client for 1 s; safe state: slot 5: 20 outputs off\"\n";
    // STB 12 = 4 (error queue) + 8 (QUEStionable summary, bit 9 enabled by default). The condition
    // shows bit 9, 512.
    EXPECT_EQ(run(a, "*STB?;:STAT:QUES:COND?\n"), "12;512\n");
    EXPECT_EQ(run(a, "SYST:ERR?\n"), trip);
    // Bit 9 is not enabled there: the error queue's bit alone.
    EXPECT_EQ(run(masked, "*STB?;:SYST:ERR?\n"), std::string("4;") + trip);
    // The output reads off. The refused switch-on ends the line, so the SYST:ERR? after it never
    // runs.
    EXPECT_EQ(run(a, "POW:STAT? (@1);:POW:STAT ON,(@1);:SYST:ERR?\n"), "0\n");
    EXPECT_EQ(run(a, "SYST:ERR?\n"),
              "101,\"output protection tripped (WDOG): nothing is switched on until OUTPut:PROTection:CLEar\"\n");
    // A session opened after the trip finds the latched bit, not the error.
    Session late(instrument);
    // The late session sees the summary, 8, and no error queue bit. Reading the event register
    // returns 512 once and clears it, so the second read gives 0.
    EXPECT_EQ(run(late, "*STB?;:STAT:QUES?;:STAT:QUES?;:SYST:ERR:COUN?\n"), "8;512;0;0\n");
    // After *CLS the status byte is 0. Clearing the protection with the watchdog off leaves TRIP?
    // at 0, and the output can be switched on again.
    EXPECT_EQ(run(a, "*CLS;*STB?;:OUTP:PROT:CLE;WDOG OFF;:OUTP:PROT:TRIP?;:POW:STAT ON,(@1);STAT? (@1)\n"), "0;0;1\n");
}
