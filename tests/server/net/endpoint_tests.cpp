// Addresses as --listen and --http take them, and as the log shows them.
#include "net/endpoint.h"

#include "tavlo_common/error.h"

#include <gtest/gtest.h>

#include <string>

namespace net = tavlo::net;

namespace {

const net::EndpointOption kListen{"--listen", "127.0.0.1:5025"};
const net::EndpointOption kHttp{"--http", "127.0.0.1:8080", true};

// One accepted text, the option it is parsed for, the endpoint_text expected back, and whether the
// address comes out as IPv6.
struct Good {
    const char *text;
    const net::EndpointOption *option;
    const char *shown;  // endpoint_text of the result
    bool v6;
};

TEST(Endpoint, ParsesAndShowsAddresses) {
    const Good cases[] = {
        {"127.0.0.1:5025", &kListen, "127.0.0.1:5025", false},
        {"0.0.0.0:0", &kListen, "0.0.0.0:0", false},
        {"192.168.1.20:65535", &kListen, "192.168.1.20:65535", false},
        {"[::1]:5025", &kListen, "[::1]:5025", true},
        {"[fe80::1:2]:80", &kListen, "[fe80::1:2]:80", true},
        {"[::]:5025", &kListen, "[::]:5025", true},
        {"[::ffff:127.0.0.1]:5025", &kListen, "[::ffff:127.0.0.1]:5025", true},  // v4-mapped stays v6
        {"8080", &kHttp, "127.0.0.1:8080", false},
        {":8080", &kHttp, "127.0.0.1:8080", false},
        {"0", &kHttp, "127.0.0.1:0", false},
        {"[::1]:8080", &kHttp, "[::1]:8080", true},
        {"10.0.0.1:8080", &kHttp, "10.0.0.1:8080", false},
    };
    // Each text is parsed and shown again; the v6 check confirms that a v4-mapped address is kept
    // in IPv6 form, not converted to IPv4.
    for (const Good &c : cases) {
        auto e = net::parse_endpoint(c.text, *c.option);
        EXPECT_EQ(net::endpoint_text(e), c.shown) << c.text;
        EXPECT_EQ(e.address().is_v6(), c.v6) << c.text;
    }
    auto mapped = net::parse_endpoint("[::ffff:10.1.2.3]:7", kListen);
    EXPECT_TRUE(mapped.address().to_v6().is_v4_mapped());
    EXPECT_EQ(mapped.port(), 7);
}

// Returns the refusal message, after checking that it is a Syntax fault with exit status 2; an
// accepted text returns "(accepted)", which then fails the comparison with the expected message.
std::string refusal(const char *text, const net::EndpointOption &option) {
    try {
        net::parse_endpoint(text, option);
    } catch (const tavlo::common::Error &e) {
        EXPECT_EQ(e.fault(), tavlo::common::Fault::Syntax);
        EXPECT_EQ(e.exit_status(), 2);
        return e.what();
    }
    return "(accepted)";
}

TEST(Endpoint, RefusesWhatIsNotAnAddressAndPort) {
    for (const char *text : {"", "nowhere", "127.0.0.1",     // no port
                             "127.0.0.1:", ":5025", "5025",  // port or address missing (a port alone only for --http)
                             "127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:123456", "127.0.0.1:-1", "127.0.0.1:+80",
                             "127.0.0.1:80x", "127.0.0.1: 80", "localhost:5025",  // names are not looked up
                             "256.0.0.1:80", "[::1:5025", "[::g]:5025", "[]:5025"})
        EXPECT_EQ(refusal(text, kListen),
                  "--listen " + std::string(text) + ": expected ADDR:PORT such as 127.0.0.1:5025")
            << text;
    // For --http, a bare address, an empty port or an out-of-range port is refused, and the
    // message also offers the port-only form.
    for (const char *text : {"", ":", "65536", ":99999", "nowhere", "[::1]", "1.2.3.4"})
        EXPECT_EQ(refusal(text, kHttp), "--http " + std::string(text) +
                                            ": expected ADDR:PORT such as 127.0.0.1:8080, or a port for 127.0.0.1")
            << text;
}

}  // namespace
