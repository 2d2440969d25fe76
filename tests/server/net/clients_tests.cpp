// What clients hold, counted without sockets: places for all (--max-clients), connections and places per address
// (--max-per-address), holds given back; the shared budget of buffered bytes.
#include "net/buffer_budget.h"
#include "net/clients.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using boost::asio::ip::make_address;
using tavlo::net::BufferBudget;
using tavlo::net::Clients;

TEST(Clients, PlacesForAllAndPerAddress) {
    Clients clients(4, 3);
    std::string why;
    std::vector<Clients::Hold> held;
    for (int i = 0; i < 3; ++i) held.push_back(*clients.take(make_address("192.0.2.1"), 0, 1, why));
    EXPECT_FALSE(clients.take(make_address("192.0.2.1"), 0, 1, why));
    EXPECT_EQ(why, "its address holds 3 clients already (--max-per-address)");
    // An IPv4 client that reached an IPv6 socket is the same address.
    EXPECT_FALSE(clients.take(make_address("::ffff:192.0.2.1"), 0, 1, why));
    held.push_back(*clients.take(make_address("192.0.2.2"), 0, 1, why));
    EXPECT_FALSE(clients.take(make_address("192.0.2.3"), 0, 1, why));
    EXPECT_EQ(why, "too many clients (4)");
    EXPECT_EQ(clients.places(), 4u);
    held.erase(held.begin());  // a place given back
    EXPECT_EQ(clients.places(), 3u);
    EXPECT_TRUE(clients.take(make_address("192.0.2.1"), 0, 1, why));
}

TEST(Clients, ConnectionsPerAddressWithoutPlaces) {
    Clients clients(1, 2);
    std::string why;
    auto a = clients.take(make_address("::1"), 1, 0, why), b = clients.take(make_address("::1"), 1, 0, why);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(clients.take(make_address("::1"), 1, 0, why));
    EXPECT_EQ(why, "its address holds 2 connections already (--max-per-address)");
    EXPECT_EQ(clients.places(), 0u);
    a->release();
    a->release();  // once only
    auto c = clients.take(make_address("::1"), 1, 0, why);
    EXPECT_TRUE(c);
    EXPECT_FALSE(clients.take(make_address("::1"), 1, 0, why));
}

TEST(BufferBudget, EachConnectionHasItsOwnShareThenTheBudget) {
    BufferBudget budget(1000);
    auto a = budget.share(), b = budget.share();
    EXPECT_TRUE(a.resize(tavlo::net::kOwnBuffer));  // its own: nothing from the budget
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(a.resize(tavlo::net::kOwnBuffer + 600));
    EXPECT_FALSE(b.resize(tavlo::net::kOwnBuffer + 500));  // 600 + 500 > 1000: refused, nothing taken
    EXPECT_EQ(budget.used(), 600u);
    EXPECT_TRUE(b.resize(tavlo::net::kOwnBuffer + 400));
    EXPECT_EQ(budget.used(), 1000u);
    a.resize(10);  // shrinking gives back
    EXPECT_EQ(budget.used(), 400u);
    {
        auto c = budget.share();
        EXPECT_TRUE(c.resize(tavlo::net::kOwnBuffer + 600));
    }  // destroyed: given back
    EXPECT_EQ(budget.used(), 400u);
}

}  // namespace
