// The page's settings decoded without a server (/api/set and the protection's): what is taken, and the words of each
// refusal.
#include "set_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tavlo::common::Kind;
using tavlo::web::BadSetRequest;
using tavlo::web::decode_set_request;

namespace {

// One body that must decode, with the kind, channel, quantity name and value expected of it.
struct Good {
    const char *body;
    Kind kind;
    unsigned channel;
    const char *name;
    double value;
};

// Member order does not matter; a value may be a number, a boolean, "on"/"off" or a text with a
// unit, as "1500mV" gives 1.5 and "250mA" gives 0.25. Channel 255 is accepted.
const Good kGood[] = {
    {R"({"kind":"power","channel":2,"name":"volt","value":1.5})", Kind::Power, 2, "volt", 1.5},
    {R"({"value":"1500mV","name":"volt","channel":1,"kind":"analog"})", Kind::Analog, 1, "volt", 1.5},
    {R"({"kind":"power","channel":3,"name":"curr","value":"250mA"})", Kind::Power, 3, "curr", 0.25},
    {R"({"kind":"digital","channel":8,"name":"on","value":true})", Kind::Digital, 8, "on", 1},
    {R"({"kind":"digital","channel":8,"name":"on","value":0})", Kind::Digital, 8, "on", 0},
    {R"({"kind":"power","channel":1,"name":"on","value":"off"})", Kind::Power, 1, "on", 0},
    {R"({"kind":"analog","channel":255,"name":"volt","value":-2})", Kind::Analog, 255, "volt", -2},
};

// Only the start of the refusal is compared because some messages go on, as the JSON parser's own
// words after "not valid JSON: ".
struct Bad {
    std::string body;
    const char *message;  // the start of the refusal's text
};

// A repeated member is refused rather than one copy taken, and a string with an invalid UTF-8 byte
// counts as invalid JSON. Channel 0, 256, -1 and 1.5 share one refusal. Digital outputs take only
// "on", a unit for the wrong quantity ("1.5A" for volt) is a bad unit, and null is not a number.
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

// SCOPED_TRACE names the failing body, because all rows run in one test.
TEST(SetRequest, Decodes) {
    for (const Good &g : kGood) {
        SCOPED_TRACE(g.body);
        tavlo::web::SetRequest r = decode_set_request(g.body);
        EXPECT_EQ(r.kind, g.kind);
        EXPECT_EQ(r.channel, g.channel);
        // ASSERT ends the test before a null quantity would be dereferenced below.
        ASSERT_NE(r.setting.quantity, nullptr);
        EXPECT_EQ(r.setting.quantity->kind, g.kind);
        EXPECT_EQ(r.setting.quantity->name, g.name);
        // DOUBLE_EQ tolerates rounding from unit conversion, as "1500mV" to 1.5.
        EXPECT_DOUBLE_EQ(r.setting.value, g.value);
    }
}

// An acceptance is reported and the loop goes on to the next row; any exception other than
// BadSetRequest escapes and fails the whole test.
TEST(SetRequest, Refuses) {
    for (const Bad &b : kBad) {
        SCOPED_TRACE(b.body);
        try {
            decode_set_request(b.body);
            ADD_FAILURE() << "accepted";
        } catch (const BadSetRequest &e) {
            // Cuts the actual message to the expected text's length, so the expected text is a
            // prefix.
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(b.message).size()), b.message) << e.what();
        }
    }
}

// The protection's settings: one member each, the ranges' ends taken, every value beyond them refused.
namespace {

using Setting = tavlo::web::ProtectionRequest::Setting;
using tavlo::web::decode_protection_request;

// Members that the setting does not take are expected at their defaults: on false, delay_s 0 and
// no temperature limit.
struct GoodProtection {
    Setting setting;
    const char *body;
    bool on;
    double delay_s;
    std::optional<double> temperature_limit_c;
};

// Both ends of each range are taken (1 and 3600 s, 0 and 125 °C), a fractional delay too, and null
// turns the temperature limit off.
const GoodProtection kGoodProtection[] = {
    {Setting::Watchdog, R"({"on":true})", true, 0, std::nullopt},
    {Setting::Watchdog, R"({"on":0})", false, 0, std::nullopt},
    {Setting::Watchdog, R"({"on":"on"})", true, 0, std::nullopt},
    {Setting::WatchdogDelay, R"({"delay_s":1})", false, 1, std::nullopt},
    {Setting::WatchdogDelay, R"({"delay_s":3600})", false, 3600, std::nullopt},
    {Setting::WatchdogDelay, R"({"delay_s":2.5})", false, 2.5, std::nullopt},
    {Setting::TemperatureLimit, R"({"temperature_limit_c":0})", false, 0, 0.0},
    {Setting::TemperatureLimit, R"({"temperature_limit_c":125})", false, 0, 125.0},
    {Setting::TemperatureLimit, R"({"temperature_limit_c":null})", false, 0, std::nullopt},
};

struct BadProtection {
    Setting setting;
    const char *body;
    const char *message;
};

const char kDelayRange[] = "\"delay_s\" must be seconds from 1 to 3600";
const char kLevelRange[] = "\"temperature_limit_c\" must be degrees Celsius from 0 to 125, or null for off";

// Values just past each end are refused. 1e999 overflows a double and is refused by the parser as
// invalid JSON, before any range check. A text "30" is not turned into a number, and a member that
// belongs to another setting is refused with the name this one takes.
const BadProtection kBadProtection[] = {
    {Setting::WatchdogDelay, R"({"delay_s":0.999})", kDelayRange},
    {Setting::WatchdogDelay, R"({"delay_s":3600.001})", kDelayRange},
    {Setting::WatchdogDelay, R"({"delay_s":-30})", kDelayRange},
    {Setting::WatchdogDelay, R"({"delay_s":1e999})", "the body is not valid JSON: "},
    {Setting::WatchdogDelay, R"({"delay_s":"30"})", kDelayRange},
    {Setting::WatchdogDelay, R"({"delay_s":null})", kDelayRange},
    {Setting::WatchdogDelay, R"({"on":true})", "unknown member \"on\" (this setting takes \"delay_s\")"},
    {Setting::TemperatureLimit, R"({"temperature_limit_c":-0.01})", kLevelRange},
    {Setting::TemperatureLimit, R"({"temperature_limit_c":125.5})", kLevelRange},
    {Setting::TemperatureLimit, R"({"temperature_limit_c":false})", kLevelRange},
    {Setting::TemperatureLimit, R"({})", "\"temperature_limit_c\" is missing"},
    {Setting::Watchdog, R"({"on":"maybe"})", "bad state \"maybe\""},
    {Setting::Watchdog, R"({"on":[]})", "\"on\" must be true, false, 1, 0, \"on\" or \"off\""},
    {Setting::Watchdog, R"({"on":true,"on":false})", "the member \"on\" is given twice"},
    {Setting::Watchdog, R"(true)", "the body must be a JSON object"},
};

}  // namespace

// delay_s is compared exactly, since each value is taken straight from the JSON number with no
// unit to convert.
TEST(ProtectionRequest, Decodes) {
    for (const GoodProtection &g : kGoodProtection) {
        SCOPED_TRACE(g.body);
        tavlo::web::ProtectionRequest r = decode_protection_request(g.setting, g.body);
        EXPECT_EQ(r.setting, g.setting);
        EXPECT_EQ(r.on, g.on);
        EXPECT_EQ(r.delay_s, g.delay_s);
        EXPECT_EQ(r.temperature_limit_c, g.temperature_limit_c);
    }
}

// Protection refusals throw the same BadSetRequest type as /api/set, and only the start of each
// message is compared, as above.
TEST(ProtectionRequest, Refuses) {
    for (const BadProtection &b : kBadProtection) {
        SCOPED_TRACE(b.body);
        try {
            decode_protection_request(b.setting, b.body);
            ADD_FAILURE() << "accepted";
        } catch (const BadSetRequest &e) {
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(b.message).size()), b.message) << e.what();
        }
    }
}
