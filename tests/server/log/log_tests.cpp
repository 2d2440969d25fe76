// The server's log: a sink that blocks never blocks the caller, ordinary lines are dropped and counted then,
// safety lines never; a client's errors are limited per client with a count.
#include "log/client_limit.h"
#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace tavlo::server;

namespace {

// A pipe whose writing end is full: every write to it blocks until reader drains it.
struct FullPipe {
    int fds[2] = {-1, -1};
    FullPipe() {
        EXPECT_EQ(pipe(fds), 0);
        // A second, non-blocking open of the write end fills it without making the logger's end non-blocking.
        int filler = open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(filler, 0);
        std::string block(4096, '\n');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        while (write(filler, "\n", 1) > 0) {
        }
        close(filler);
    }
    ~FullPipe() {
        close(fds[0]);
        close(fds[1]);
    }
    // Everything but the filler's empty lines, until the logger's end is flushed.
    std::string drain(Logger &log) {
        std::string text;
        std::thread reader([&] {
            char buf[65536];
            ssize_t n = 0;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        });
        EXPECT_TRUE(log.flush(std::chrono::seconds(10)));
        close(fds[1]);
        fds[1] = -1;
        reader.join();
        std::string lines;
        for (char c : text)
            if (c != '\n' || (!lines.empty() && lines.back() != '\n')) lines += c;
        return lines;
    }
};

TEST(Log, ABlockedSinkDropsOrdinaryLinesWithACountButKeepsSafetyLines) {
    FullPipe pipe;
    Logger log({pipe.fds[1], 100, "x: "});
    for (int i = 0; i < 20; ++i) log.line("ordinary " + std::to_string(i));  // 12 bytes each: 8 fit
    log.safety("tripped");
    log.safety("stopped");
    EXPECT_FALSE(log.flush(std::chrono::milliseconds(50)));
    EXPECT_GT(log.dropped(), 0u);
    std::string text = pipe.drain(log);
    std::string expected;
    uint64_t kept = 20 - log.dropped();
    for (uint64_t i = 0; i < kept; ++i) expected += "x: ordinary " + std::to_string(i) + "\n";
    expected += "x: tripped\nx: stopped\nx: log: " + std::to_string(log.dropped()) +
                " lines dropped while standard error was blocked\n";
    EXPECT_EQ(text, expected);
}

TEST(Log, LinesComeInOrderAndAClosedSinkEndsNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Logger log({fds[1], 1 << 20, "x: "});
    log.line("one");
    log.safety("two");
    ASSERT_TRUE(log.flush(std::chrono::seconds(10)));
    char buf[64] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf), "x: one\nx: two\n");
    close(fds[0]);  // no reader: EPIPE, not SIGPIPE
    log.safety("three");
    EXPECT_TRUE(log.flush(std::chrono::seconds(10)));
    close(fds[1]);
}

TEST(ClientLimit, TenASecondPerClientThenASummary) {
    ClientLimit limit;
    auto t0 = ClientLimit::Clock::time_point{} + std::chrono::hours(1);
    int passed = 0;
    for (int i = 0; i < 1000; ++i) passed += limit.pass("a", t0 + std::chrono::microseconds(i));
    EXPECT_EQ(passed, 10);
    EXPECT_TRUE(limit.pass("b", t0));  // another client has its own ten
    EXPECT_TRUE(limit.summaries(t0 + std::chrono::milliseconds(999)).empty());
    auto later = t0 + std::chrono::seconds(1);
    EXPECT_EQ(
        limit.summaries(later),
        std::vector<std::string>{"client a: 990 more errors left out of the log (at most 10 a second per client)"});
    EXPECT_TRUE(limit.pass("a", later));
    EXPECT_TRUE(limit.summaries(later + std::chrono::seconds(1)).empty());
    EXPECT_TRUE(limit.summaries(later + std::chrono::seconds(2)).empty());
    EXPECT_FALSE(limit.pending());
}

}  // namespace
