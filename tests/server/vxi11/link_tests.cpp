// A link without sockets, on a private simulated bus: device_write's commands take their turns at the
// instrument, the replies are the same as a session fed the bytes at once, and a link that goes mid-line runs
// nothing more.
#include "link.h"

#include "tavlo_common/board.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using tavlo::vxi11::Link;

namespace {

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { tavlo::common::open_adapter(std::string("sim:slot=5")); }

    // Writes data and runs the loop until the write is answered; the failure text, "" for none.
    std::string write(Link &link, std::string_view data, bool end) {
        std::optional<std::string> answered;
        link.write(data, end, [&](const std::string &failure) { answered = failure; });
        io.restart();
        while (!answered && io.run_one()) {
        }
        EXPECT_TRUE(answered) << data;
        EXPECT_FALSE(link.writing());
        return answered.value_or("unanswered");
    }
    // Everything the link has to read.
    static std::string output(Link &link) {
        std::string out;
        while (link.has_output()) out += link.read(1 << 20, std::nullopt).data;
        return out;
    }
    double volts(unsigned channel) {
        return tavlo::common::read_channels(5, tavlo::common::Kind::Analog, {channel})[0].value("volt");
    }

    boost::asio::io_context io;
    tavlo::server::Instrument instrument{io, 5, false};
};

// Command by command, the replies, errors and their order are those of the whole line at once.
TEST_F(LinkTest, RepliesAndErrorsAsASessionFedAtOnce) {
    using Pieces = std::vector<std::pair<std::string, bool>>;  // device_write's data and END
    const Pieces cases[] = {
        {{"*OPC?;SYST:SLOT?\n", true}},
        {{"*OPC?;BOGUS;*OPC?\n*OPC?\n", true}},       // an error skips the rest of its line only
        {{"*OPC?", false}, {";*ESE 4;*ESE?", true}},  // END completes the line
        {{"*OPC?\r\n*IDN?;*OPC?", false}, {"", true}},
        {{"SYST:SLOT 9;SYST:SLOT?\nANAL:VOLT 1,(@1);ANAL:VOLT? (@1);*ESE 300;*OPC?\n", true}},
        {{";;;\n", true}, {"", true}},
        {{"ANAL:VOLT? (@1:8);POW:VOLT? (@1:4)", false}, {"\nSTAT:QUES?", true}},
    };
    const std::string check = "SYST:ERR?;SYST:ERR?;SYST:ERR?;*ESR?;*STB?\n";
    for (const Pieces &pieces : cases) {
        tavlo::scpi::Session whole(instrument);
        Link link(instrument, 7, "10.0.0.7");
        std::string expected, got, shown;
        for (const auto &[data, end] : pieces) {
            shown += data + (end ? "<END>" : "");
            whole.feed(data, expected);
            if (end && whole.partial_line()) whole.feed("\n", expected);
            EXPECT_EQ(write(link, data, end), "");
        }
        whole.feed(check, expected);
        EXPECT_EQ(write(link, check, true), "");
        got = output(link);
        EXPECT_EQ(got, expected) << shown;
    }
}

// A long line runs one command per turn: another client's command runs before the line's last, and the write
// is answered once that last has run.
TEST_F(LinkTest, ALongLineTakesTurnsAndIsAnsweredAtItsEnd) {
    Link link(instrument, 7, "10.0.0.7");
    std::string order;
    link.write("ANAL:VOLT 1,(@1);ANAL:VOLT 2,(@1);ANAL:VOLT 3,(@1);*OPC?\n", true,
               [&](const std::string &failure) { order += "answered" + failure + " "; });
    EXPECT_TRUE(link.writing());  // nothing runs before its turn
    EXPECT_EQ(std::lround(volts(1)), 0);
    io.run_one();
    EXPECT_EQ(std::lround(volts(1)), 1);
    tavlo::server::Scheduler::Queue other(instrument.turns());
    other.push([&] { order += "other at " + std::to_string(std::lround(volts(1))) + " V, "; });
    io.run();
    EXPECT_EQ(order, "other at 2 V, answered ");
    EXPECT_EQ(std::lround(volts(1)), 3);
    EXPECT_EQ(output(link), "1\n");
}

// A link destroyed mid-line (its connection closed): the rest of its commands never run and its write is never
// answered.
TEST_F(LinkTest, ALinkThatGoesMidLineRunsNothingMore) {
    auto link = std::make_unique<Link>(instrument, 7, "10.0.0.7");
    bool answered = false;
    link->write("ANAL:VOLT 1,(@1);ANAL:VOLT 2,(@1);ANAL:VOLT 3,(@1)\n", true,
                [&](const std::string &) { answered = true; });
    io.run_one();
    link.reset();
    io.run();
    EXPECT_EQ(std::lround(volts(1)), 1);
    EXPECT_FALSE(answered);

    // Answering may end the link (the connection's next call destroys it): the write's end touches nothing after.
    link = std::make_unique<Link>(instrument, 8, "10.0.0.8");
    link->write("*OPC?\n", true, [&](const std::string &) { link.reset(); });
    io.restart();
    io.run();
    EXPECT_FALSE(link);
}

}  // namespace
