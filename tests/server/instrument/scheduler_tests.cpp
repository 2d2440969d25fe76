// Turns at the instrument without sockets: round robin between clients, one unit per posted turn (timers and
// other handlers run between any two), a client's rest dropped when it goes, a failing unit holding up nobody.
#include "instrument/scheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using tavlo::server::Scheduler;

namespace {

class SchedulerTest : public ::testing::Test {
protected:
    // A client's line of n commands as the front ends run one: each command, once run, queues the next.
    void line(Scheduler::Queue &queue, const std::string &name, int n, int at = 1) {
        queue.push([this, &queue, name, n, at] {
            ran += name + std::to_string(at) + " ";
            if (at < n) line(queue, name, n, at + 1);
        });
    }

    boost::asio::io_context io;
    Scheduler scheduler{io};
    std::string ran;
};

TEST_F(SchedulerTest, ClientsTakeTurnsOneUnitEach) {
    struct Case {
        const char *what;
        bool whole_line_queued;  // all of a's units pushed at once instead of one after the other
    };
    for (Case c : {Case{"each command queues the next", false}, Case{"the whole line queued at once", true}}) {
        ran.clear();
        Scheduler::Queue a(scheduler), b(scheduler), d(scheduler);
        if (c.whole_line_queued)
            for (int i = 1; i <= 4; ++i) a.push([this, i] { ran += "a" + std::to_string(i) + " "; });
        else
            line(a, "a", 4);
        line(b, "b", 1);
        line(d, "d", 2);
        EXPECT_EQ(scheduler.clients_waiting(), 3u);
        io.restart();
        io.run();
        EXPECT_EQ(ran, "a1 b1 d1 a2 d2 a3 a4 ") << c.what;
        EXPECT_EQ(scheduler.clients_waiting(), 0u);
    }
}

// A client that comes while another's long line runs waits for one of its commands, not for the line.
TEST_F(SchedulerTest, ANewcomerWaitsForOneCommandOfALongLine) {
    Scheduler::Queue long_line(scheduler), newcomer(scheduler);
    line(long_line, "x", 1000);
    for (int i = 0; i < 10; ++i) io.poll_one();
    EXPECT_EQ(ran.find("x11 "), std::string::npos);  // one unit per handler the loop runs
    size_t before = ran.size();
    line(newcomer, "n", 1);
    io.poll_one();
    io.poll_one();
    EXPECT_EQ(ran.substr(before), "x11 n1 ");
    io.run();
    EXPECT_NE(ran.find("x1000 "), std::string::npos);
}

// Work due at a planned time (a list's step) takes the next turn, ahead of every client waiting, and only that one.
TEST_F(SchedulerTest, ATimedUnitTakesTheNextTurnAheadOfWaitingClients) {
    Scheduler::Queue a(scheduler), b(scheduler), c(scheduler), step(scheduler, Scheduler::Queue::Kind::Timed);
    line(a, "a", 3);
    line(b, "b", 3);
    line(c, "c", 3);
    io.poll_one();  // a1: b and c wait, a is queued behind them
    step.push([this] { ran += "s1 "; });
    step.push([this] { ran += "s2 "; });
    io.run();
    // The step's first unit goes next; its second waits its turn behind the clients like any other.
    EXPECT_EQ(ran, "a1 s1 b1 c1 a2 s2 b2 c2 a3 b3 c3 ");
}

// Each turn is posted: whatever else is ready (the protection's timers, sockets, posts) runs between two units.
TEST_F(SchedulerTest, OtherHandlersRunBetweenTwoUnits) {
    Scheduler::Queue q(scheduler);
    line(q, "c", 3);
    io.poll_one();
    boost::asio::post(io, [this] { ran += "posted "; });
    io.run();
    EXPECT_EQ(ran, "c1 c2 posted c3 ");  // the second turn was posted before the handler

    // A timer that expires during a slow command (a slow bus) fires before the command after the next.
    ran.clear();
    io.restart();
    Scheduler::Queue slow(scheduler);
    int commands = 0, commands_before_timer = -1;
    std::function<void()> command = [&] {
        ++commands;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (commands < 50 && commands_before_timer < 0) slow.push(command);
    };
    slow.push(command);
    boost::asio::steady_timer timer(io);
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait([&](boost::system::error_code) { commands_before_timer = commands; });
    io.run();
    EXPECT_GE(commands_before_timer, 1);
    EXPECT_LE(commands_before_timer, 2);
}

TEST_F(SchedulerTest, AClientThatGoesLeavesItsRestUnrun) {
    auto leaving = std::make_unique<Scheduler::Queue>(scheduler);
    Scheduler::Queue staying(scheduler);
    line(*leaving, "l", 5);
    line(staying, "s", 3);
    io.poll_one();
    io.poll_one();
    leaving.reset();  // a connection closed mid-line
    io.run();
    EXPECT_EQ(ran, "l1 s1 s2 s3 ");

    // Gone while its own unit runs (the command closed its connection): nothing after it runs, nothing breaks.
    ran.clear();
    io.restart();
    leaving = std::make_unique<Scheduler::Queue>(scheduler);
    leaving->push([&] {
        ran += "last ";
        leaving.reset();
    });
    leaving->push([&] { ran += "never "; });
    line(staying, "s", 1);
    io.run();
    EXPECT_EQ(ran, "last s1 ");

    // drop(): the same without going.
    ran.clear();
    io.restart();
    line(staying, "s", 3);
    io.poll_one();
    EXPECT_EQ(staying.waiting(), 1u);
    staying.drop();
    EXPECT_EQ(staying.waiting(), 0u);
    io.run();
    EXPECT_EQ(ran, "s1 ");
    // And it can queue again afterwards.
    line(staying, "t", 1);
    io.restart();
    io.run();
    EXPECT_EQ(ran, "s1 t1 ");
}

TEST_F(SchedulerTest, AUnitThatThrowsHoldsUpNoOtherClient) {
    Scheduler::Queue failing(scheduler), other(scheduler);
    failing.push([] { throw std::runtime_error("a command failed"); });
    line(other, "o", 2);
    EXPECT_THROW(io.run(), std::runtime_error);
    io.restart();
    io.run();
    EXPECT_EQ(ran, "o1 o2 ");
}

TEST(SchedulerLife, NothingRunsOnceTheSchedulerHasEnded) {
    boost::asio::io_context io;
    bool ran = false;
    auto scheduler = std::make_unique<Scheduler>(io);
    Scheduler::Queue q(*scheduler);
    q.push([&] { ran = true; });  // its turn is posted already
    scheduler.reset();
    q.push([&] { ran = true; });
    io.run();
    EXPECT_FALSE(ran);
}

}  // namespace
