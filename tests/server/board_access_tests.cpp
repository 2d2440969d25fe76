// The board as the server's clients share it: what counts as a write, and who hears of it.
#include "board_access.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tavlo::server::BoardAccess;

// A read passes its callable's result or exception through and never calls the write listener,
// even when it fails; a write calls the listener whether its callable returns or throws.
TEST(BoardAccess, OnlyWritesAnnounceThemselvesEvenWhenTheyFail) {
    BoardAccess board(3);
    int heard = 0;
    board.on_write([&] { ++heard; });
    EXPECT_EQ(board.read("read_identity", [] { return 7; }), 7);
    EXPECT_THROW(board.read("read_uptime", []() -> int { throw std::runtime_error("gone"); }), std::runtime_error);
    EXPECT_EQ(heard, 0);
    // Whatever the name, write() announces.
    board.write("some_new_write", [] {});
    EXPECT_EQ(heard, 1);
    EXPECT_THROW(board.write("apply_settings", [] { throw std::runtime_error("refused"); }), std::runtime_error);
    EXPECT_EQ(heard, 2);
    // Giving nullptr as the listener detaches it, so the next write leaves heard at 2.
    board.on_write(nullptr);
    board.write("all_off", [] {});
    EXPECT_EQ(heard, 2);
}

// counters() is keyed by the name given to read or write, and only names that were used appear,
// hence two entries; a write that threw counts as one exchange and one failure.
TEST(BoardAccess, CountsExchangesAndFailuresByName) {
    BoardAccess board(3);
    board.read("read_channels", [] {});
    board.read("read_channels", [] {});
    EXPECT_THROW(board.write("apply_settings", [] { throw std::runtime_error("no"); }), std::runtime_error);
    const auto &counters = board.counters();
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters.at("read_channels").exchanges, 2u);
    EXPECT_EQ(counters.at("read_channels").failures, 0u);
    EXPECT_EQ(counters.at("apply_settings").exchanges, 1u);
    EXPECT_EQ(counters.at("apply_settings").failures, 1u);
}
