// The token and Host rules of the web page, without a server.
#include "security.h"

#include <gtest/gtest.h>

using tavlo::web::host_name;
using tavlo::web::same_secret;

// The only checks are 32 lowercase hex digits and that two tokens drawn one after the other
// differ.
TEST(Security, TokenIs32HexDigitsAndNew) {
    std::string a = tavlo::web::new_token(), b = tavlo::web::new_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

// Texts of different lengths never match, including an empty text against a one-character one.
TEST(Security, SameSecret) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    EXPECT_FALSE(same_secret("", "a"));
}

// host_name drops a trailing port but keeps the brackets of an IPv6 literal; a bracket that is
// never closed comes back unchanged.
TEST(Security, HostName) {
    EXPECT_EQ(host_name("127.0.0.1:8080"), "127.0.0.1");
    EXPECT_EQ(host_name("[::1]:8080"), "[::1]");
    EXPECT_EQ(host_name("lab-7"), "lab-7");
    EXPECT_EQ(host_name("[::1"), "[::1");
}

// Each case pairs a Host header with the local address the connection arrived on. Allowed: any
// loopback literal on a loopback connection, "localhost" in any case, a configured name compared
// without case but never as a suffix, and the connection's own address, also v4-mapped. A bare v6
// literal and an empty Host are refused.
TEST(Security, HostAllowed) {
    using boost::asio::ip::make_address;
    const std::vector<std::string> names{"Lab-7.example"};
    struct Case {
        const char *host;
        const char *local;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", true},  // any loopback literal on a loopback connection
        {"[::1]:8080", "127.0.0.1", true},
        {"localhost:8080", "10.0.0.5", true},
        {"LOCALHOST", "127.0.0.1", true},
        {"lab-7.example:80", "10.0.0.5", true},
        {"10.0.0.5:8080", "10.0.0.5", true},
        {"[::ffff:10.0.0.5]:80", "10.0.0.5", true},
        {"127.0.0.1:80", "::ffff:127.0.0.1", true},  // v4-mapped loopback is loopback
        {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", true},
        {"evil.example", "::ffff:127.0.0.1", false},
        {"evil.example:8080", "127.0.0.1", false},
        {"evil.example", "10.0.0.5", false},
        {"lab-7.example.evil.example", "10.0.0.5", false},
        {"10.0.0.6", "10.0.0.5", false},
        {"127.0.0.1", "10.0.0.5", false},
        {"", "127.0.0.1", false},
        {"::1", "127.0.0.1", false},  // a v6 literal without its brackets
        {"[fe80::1]", "10.0.0.5", false},
    };
    // The streamed text names the failing case, since the loop runs them all in one test.
    for (const Case &c : cases)
        EXPECT_EQ(tavlo::web::host_allowed(c.host, make_address(c.local), names), c.allowed)
            << c.host << " at " << c.local;
}

// The Origin must be http and name exactly the Host's host and port; the literal "null" is
// refused.
TEST(Security, OriginAllowed) {
    EXPECT_TRUE(tavlo::web::origin_allowed("http://127.0.0.1:80", "127.0.0.1:80"));
    EXPECT_FALSE(tavlo::web::origin_allowed("http://127.0.0.1:81", "127.0.0.1:80"));
    EXPECT_FALSE(tavlo::web::origin_allowed("https://127.0.0.1:80", "127.0.0.1:80"));
    EXPECT_FALSE(tavlo::web::origin_allowed("null", "127.0.0.1:80"));
}
