// /api/set's body decoded without a server: what is taken, and the words of each refusal.
#include "set_request.h"

#include <gtest/gtest.h>

#include <string>

using tavlo::common::Kind;
using tavlo::web::BadSetRequest;
using tavlo::web::decode_set_request;

namespace {

// Each row pairs one accepted body with the kind, channel, quantity name and value it must decode
// to.
struct Good {
    const char *body;
    Kind kind;
    unsigned channel;
    const char *name;
    double value;
};

// Rows show that members may come in any order, that texts with units are scaled (1500mV gives
// 1.5, 250mA gives 0.25), and that true, 0 and "off" become 1 or 0; channel 255 is the highest
// that is accepted.
const Good kGood[] = {
    {R"({"kind":"power","channel":2,"name":"volt","value":1.5})", Kind::Power, 2, "volt", 1.5},
    {R"({"value":"1500mV","name":"volt","channel":1,"kind":"analog"})", Kind::Analog, 1, "volt", 1.5},
    {R"({"kind":"power","channel":3,"name":"curr","value":"250mA"})", Kind::Power, 3, "curr", 0.25},
    {R"({"kind":"digital","channel":8,"name":"on","value":true})", Kind::Digital, 8, "on", 1},
    {R"({"kind":"digital","channel":8,"name":"on","value":0})", Kind::Digital, 8, "on", 0},
    {R"({"kind":"power","channel":1,"name":"on","value":"off"})", Kind::Power, 1, "on", 0},
    {R"({"kind":"analog","channel":255,"name":"volt","value":-2})", Kind::Analog, 255, "volt", -2},
};

struct Bad {
    std::string body;
    const char *message;  // the start of the refusal's text
};

// Only the start of each message is checked, because the text after "not valid JSON: " varies. A
// repeated member is refused rather than the later one winning, and a raw byte 0xff in a name
// counts as invalid JSON. Channel 0, 256, -1 and 1.5 all fall outside the range from 1.
const Bad kBad[] = {
    {"", "the body is not valid JSON: "},
    {"[1]", "the body must be a JSON object"},
    {R"({"kind":"power","channel":2,"name":"volt","value":1,"value":30})", "the member \"value\" is given twice"},
    {R"({"kind":"power","kind":"analog","channel":2,"name":"volt","value":1})", "the member \"kind\" is given twice"},
    {"{\"kind\":\"power\",\"channel\":2,\"name\":\"\xff\",\"value\":1}", "the body is not valid JSON: "},
    {R"({"kind":"power","channel":2,"name":"volt"})", "\"value\" is missing"},
    {R"({"kind":"power","channel":2,"name":"volt","value":1,"x":0})", "unknown member \"x\""},
    {R"({"kind":7,"channel":2,"name":"volt","value":1})", "\"kind\" must be a text"},
    {R"({"kind":"heater","channel":2,"name":"volt","value":1})", "unknown kind \"heater\" (analog, power, digital)"},
    {R"({"kind":"power","channel":0,"name":"volt","value":1})", "\"channel\" must be a channel number from 1"},
    {R"({"kind":"power","channel":256,"name":"volt","value":1})", "\"channel\" must be a channel number from 1"},
    {R"({"kind":"power","channel":-1,"name":"volt","value":1})", "\"channel\" must be a channel number from 1"},
    {R"({"kind":"power","channel":1.5,"name":"volt","value":1})", "\"channel\" must be a channel number from 1"},
    {R"({"kind":"power","channel":1,"name":3,"value":1})", "\"name\" must be a text"},
    {R"({"kind":"digital","channel":1,"name":"volt","value":1})", "unknown name \"volt\" for digital outputs (on)"},
    {R"({"kind":"digital","channel":1,"name":"on","value":2})",
     "\"value\" of \"on\" must be true, false, 1, 0, \"on\" or \"off\""},
    {R"({"kind":"digital","channel":1,"name":"on","value":"maybe"})", "bad state \"maybe\""},
    {R"({"kind":"power","channel":1,"name":"volt","value":null})", "\"value\" must be a number"},
    {R"({"kind":"power","channel":1,"name":"volt","value":"1.5A"})", "bad unit in \"1.5A\""},
};

}  // namespace

TEST(SetRequest, Decodes) {
    for (const Good &g : kGood) {
        // Each failure is tagged with the body being decoded, so the row that failed can be found.
        SCOPED_TRACE(g.body);
        tavlo::web::SetRequest r = decode_set_request(g.body);
        EXPECT_EQ(r.kind, g.kind);
        EXPECT_EQ(r.channel, g.channel);
        // ASSERT_NE ends the whole test at the first null quantity, so that the next lines do not
        // dereference it.
        ASSERT_NE(r.setting.quantity, nullptr);
        EXPECT_EQ(r.setting.quantity->kind, g.kind);
        EXPECT_EQ(r.setting.quantity->name, g.name);
        // EXPECT_DOUBLE_EQ allows the small rounding that unit scaling such as 1500mV to 1.5 can
        // leave.
        EXPECT_DOUBLE_EQ(r.setting.value, g.value);
    }
}

TEST(SetRequest, Refuses) {
    for (const Bad &b : kBad) {
        SCOPED_TRACE(b.body);
        try {
            decode_set_request(b.body);
            // Reached only when no BadSetRequest was thrown, which means the body was wrongly
            // accepted.
            ADD_FAILURE() << "accepted";
        } catch (const BadSetRequest &e) {
            // Both texts are cut to the expected prefix's length before comparing, and the full
            // message is printed when they differ.
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(b.message).size()), b.message) << e.what();
        }
    }
}
