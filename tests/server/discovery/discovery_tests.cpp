// What tavlo-scpid announces over mDNS, decided without Avahi: which services on which addresses, the instance
// name and the LXI TXT records.
#include "discovery/announcement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tavlo;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

namespace {

// "type port address" per service, in order.
std::vector<std::string> plan(std::optional<bool> mdns, const char *scpi, std::optional<const char *> web, bool vxi11) {
    // Splits at the last colon so that an IPv6 literal keeps its inner colons, then strips the
    // brackets: "[::1]:5025" gives host "[::1]", then "::1", and port 5025.
    auto endpoint = [](const char *text) {
        std::string s(text);
        size_t colon = s.rfind(':');
        std::string host = s.substr(0, colon);
        if (host.front() == '[') host = host.substr(1, host.size() - 2);
        return tcp::endpoint(make_address(host), uint16_t(std::stoi(s.substr(colon + 1))));
    };
    // The web listener stays absent unless a web endpoint is passed; vxi11 is carried through as
    // given.
    discovery::Listeners l{endpoint(scpi), std::nullopt, vxi11};
    if (web) l.web = endpoint(*web);
    std::vector<std::string> out;
    // Each service is flattened to one "type port address" text so that whole plans compare as
    // vectors, order included.
    for (const auto &s : discovery::services_to_announce(mdns, l))
        out.push_back(s.type + " " + std::to_string(s.port) + " " + s.address.to_string());
    return out;
}

using Plan = std::vector<std::string>;

TEST(DiscoveryPlan, LoopbackOnlyIsNotAnnouncedUnlessForced) {
    EXPECT_EQ(plan(std::nullopt, "127.0.0.1:5025", "127.0.0.1:8080", true), Plan{});
    EXPECT_EQ(plan(std::nullopt, "[::1]:5025", std::nullopt, false), Plan{});
    // Forced: on every interface the daemon serves (the unspecified address).
    EXPECT_EQ(plan(true, "127.0.0.1:5025", "127.0.0.1:8080", true),
              (Plan{"_scpi-raw._tcp 5025 0.0.0.0", "_vxi-11._tcp 111 0.0.0.0", "_lxi._tcp 8080 0.0.0.0",
                    "_http._tcp 8080 0.0.0.0"}));
}

TEST(DiscoveryPlan, BeyondLoopbackEachServiceOnItsOwnAddress) {
    EXPECT_EQ(plan(std::nullopt, "10.1.2.3:5025", "127.0.0.1:8080", false), Plan{"_scpi-raw._tcp 5025 10.1.2.3"});
    EXPECT_EQ(plan(std::nullopt, "127.0.0.1:5025", "0.0.0.0:80", false),
              (Plan{"_lxi._tcp 80 0.0.0.0", "_http._tcp 80 0.0.0.0"}));
    EXPECT_EQ(plan(std::nullopt, "[::]:5025", std::nullopt, true),
              (Plan{"_scpi-raw._tcp 5025 ::", "_vxi-11._tcp 111 ::"}));
    EXPECT_EQ(plan(true, "10.1.2.3:5025", std::nullopt, true),
              (Plan{"_scpi-raw._tcp 5025 10.1.2.3", "_vxi-11._tcp 111 10.1.2.3"}));
}

// An explicit false wins even over listeners on every interface.
TEST(DiscoveryPlan, NoMdnsAnnouncesNothing) { EXPECT_EQ(plan(false, "0.0.0.0:5025", "0.0.0.0:8080", true), Plan{}); }

const common::InstrumentIdentity kBoard{"TAVLO", "4711001", "0", "1.05"};

TEST(DiscoveryText, LxiTxtRecords) {
    EXPECT_EQ(discovery::lxi_txt(kBoard), (std::vector<std::string>{"txtvers=1", "Manufacturer=TAVLO", "Model=4711001",
                                                                    "SerialNumber=0", "FirmwareVersion=1.05"}));
}

// The name must fit one 63-byte DNS label, so the host is cut: "TAVLO 4711001 slot 5 on " is 24
// bytes, leaving 39 of the 80 'h'. An empty host drops the " on " part. In the last case 24 + 38 =
// 62 bytes, and the two-byte character would end at byte 64, so it and the 'x' after it go.
TEST(DiscoveryText, InstanceNameIsOneDnsLabel) {
    EXPECT_EQ(discovery::instance_name(kBoard, 5, "labpc"), "TAVLO 4711001 slot 5 on labpc");
    EXPECT_EQ(discovery::instance_name(kBoard, 123, ""), "TAVLO 4711001 slot 123");
    std::string longest = discovery::instance_name(kBoard, 5, std::string(80, 'h'));
    EXPECT_EQ(longest, "TAVLO 4711001 slot 5 on " + std::string(39, 'h'));
    EXPECT_EQ(longest.size(), 63u);
    // A two-byte character across the 63rd byte is left out whole, never cut in half.
    std::string host = std::string(38, 'h') + "\xc3\xa9" + "x";
    EXPECT_EQ(discovery::instance_name(kBoard, 5, host), "TAVLO 4711001 slot 5 on " + std::string(38, 'h'));
}

// The firmware word 0x0105 comes out as "1.05" and the unset serial as "0", the same texts the TXT
// records carry.
TEST(DiscoveryText, IdnAndTxtShareTheIdentity) {
    common::Identity id;
    id.product_number = 4711001;
    id.firmware_version = 0x0105;
    EXPECT_EQ(common::idn_text(common::instrument_identity(id)), "TAVLO,4711001,0,1.05");
}

}  // namespace
