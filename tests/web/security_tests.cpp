// The token and Host rules of the web page, without a server.
#include "security.h"

#include <gtest/gtest.h>

using tavlo::web::host_name;
using tavlo::web::same_secret;

// Two tokens are drawn so that the length, the lowercase hex alphabet and freshness can all be
// checked on one result.
TEST(Security, TokenIs32HexDigitsAndNew) {
    std::string a = tavlo::web::new_token(), b = tavlo::web::new_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    // Two separate calls must never give the same token.
    EXPECT_NE(a, b);
}

TEST(Security, SameSecret) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    // Texts of different lengths never match, even when one is a prefix of the other.
    EXPECT_FALSE(same_secret("abc", "abcd"));
    EXPECT_FALSE(same_secret("", "a"));
}

TEST(Security, HostName) {
    EXPECT_EQ(host_name("127.0.0.1:8080"), "127.0.0.1");
    // A bracketed IPv6 host keeps its brackets and only the port after them is dropped.
    EXPECT_EQ(host_name("[::1]:8080"), "[::1]");
    EXPECT_EQ(host_name("lab-7"), "lab-7");
    // With no closing bracket, the whole text comes back unchanged.
    EXPECT_EQ(host_name("[::1"), "[::1");
}
