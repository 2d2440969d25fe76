// SCPI parser: command splitting, headers, patterns and parameter decoding.
#include "scpi/parser.h"

#include <gtest/gtest.h>

using namespace tavlo::scpi;

namespace {

// The code of the ScpiError that fn throws; 0 when it throws none.
template <class F> int error_code(F fn) {
    // Only ScpiError is caught here; any other exception passes out to the test.
    try {
        fn();
    } catch (const ScpiError &e) {
        return e.code;
    }
    return 0;
}

}  // namespace

TEST(ScpiSplit, SemicolonsOutsideQuotesAndParentheses) {
    // A ';' inside quotes or inside a (@...) list stays in its part; ";;" yields an empty part
    // rather than being skipped.
    auto parts = split_commands("*CLS;A \"x;y\";B (@1;2);;C");
    std::vector<std::string_view> want = {"*CLS", "A \"x;y\"", "B (@1;2)", "", "C"};
    EXPECT_EQ(parts, want);
}

TEST(ScpiHeader, NodesQueryAndParameters) {
    // A leading colon sets absolute, nodes come back uppercased, and parameters are split at
    // commas outside parentheses with outer spaces trimmed, so "1.5 V" keeps its inner space.
    auto r = parse_command("  :sour:anal:volt  1.5 V , (@1,3:4) ");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->absolute);
    EXPECT_FALSE(r->query);
    EXPECT_EQ(r->nodes, (std::vector<std::string>{"SOUR", "ANAL", "VOLT"}));
    EXPECT_EQ(r->params, (std::vector<std::string_view>{"1.5 V", "(@1,3:4)"}));

    r = parse_command("*idn?");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->common && r->query);
    EXPECT_EQ(r->nodes, (std::vector<std::string>{"*IDN"}));
    // A blank command gives an empty result rather than an error.
    EXPECT_FALSE(parse_command("   "));
}

TEST(ScpiHeader, Errors) {
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {"ANAL$VOLT 1", -101},
        {"ANAL::VOLT", -102},
        {"*", -102},
        {"A 1,,2", -102},
        {"A 1,", -102},
        {"A (@1", -102},
        {"A 1)", -102},
        {"A \"open", -102},
        {"ANAL:VOLT?x", -101},
        {":", -102},
        {"ANALOGVOLTAGEX:A", -113},
    };
    // The codes are the standard SCPI numbers: -101 invalid character, -102 syntax error, -113
    // undefined header.
    for (const Case &c : cases) EXPECT_EQ(error_code([&] { parse_command(c.text); }), c.code) << c.text;
}

TEST(ScpiPattern, ShortLongAndOptionalNodes) {
    // Brackets mark optional nodes; each given node must equal either the capitals (short form) or
    // the whole word (long form), so "ANALO" matches neither.
    Pattern p("[SOURce:]ANALog:VOLTage[:LEVel]");
    using V = std::vector<std::string>;
    EXPECT_TRUE(p.matches(V{"ANAL", "VOLT"}));
    EXPECT_TRUE(p.matches(V{"SOURCE", "ANALOG", "VOLTAGE", "LEVEL"}));
    EXPECT_TRUE(p.matches(V{"SOUR", "ANAL", "VOLT", "LEV"}));
    EXPECT_TRUE(p.matches(V{"ANAL", "VOLT", "LEV"}));
    EXPECT_FALSE(p.matches(V{"ANALO", "VOLT"}));  // neither short nor long form
    EXPECT_FALSE(p.matches(V{"ANAL"}));
    EXPECT_FALSE(p.matches(V{"ANAL", "VOLT", "LIM"}));
    EXPECT_TRUE(Pattern("SYSTem:ERRor[:NEXT]").matches(V{"SYST", "ERR", "NEXT"}));
}

TEST(ScpiNumber, ValuesSuffixesAndErrors) {
    struct Case {
        const char *text;
        Unit unit;
        double value;
        int error;
    } cases[] = {
        {"1.5", Unit::Volt, 1.5, 0},      {"+1.5V", Unit::Volt, 1.5, 0}, {"1500mV", Unit::Volt, 1.5, 0},
        {"-2.5 V", Unit::Volt, -2.5, 0},  {".5", Unit::Volt, 0.5, 0},    {"1e-3", Unit::Volt, 0.001, 0},
        {"250MA", Unit::Ampere, 0.25, 0}, {"2A", Unit::Ampere, 2, 0},    {"2A", Unit::Volt, 0, -224},
        {"2V", Unit::Ampere, 0, -224},    {"2mA", Unit::Volt, 0, -224},  {"ABC", Unit::Volt, 0, -104},
        {"(@1)", Unit::Volt, 0, -104},    {"-", Unit::Volt, 0, -102},    {"1e999", Unit::Volt, 0, -222},
        {"5", Unit::None, 5, 0},          {"5V", Unit::None, 0, -224},
    };
    for (const Case &c : cases) {
        Number n;
        // The suffix must fit the unit: "1500mV" gives 1.5 and "250MA" gives 0.25 A (M read as
        // milli), while a wrong unit gives -224 and "1e999" overflows to -222.
        EXPECT_EQ(error_code([&] { n = parse_number(c.text, c.unit, true); }), c.error) << c.text;
        if (!c.error) {
            EXPECT_DOUBLE_EQ(n.value, c.value) << c.text;
        }
    }
    EXPECT_EQ(parse_number("max", Unit::Volt, true).special, Number::Special::Max);
    EXPECT_EQ(parse_number("MINimum", Unit::Volt, true).special, Number::Special::Min);
    EXPECT_EQ(parse_number("1.5", Unit::Volt, true).special, Number::Special::None);
    // The third argument allows MAX and MIN; without it they are refused as -104, the same as
    // other non-numbers.
    EXPECT_EQ(error_code([] { parse_number("MAX", Unit::Volt, false); }), -104);
}

TEST(ScpiBool, OnOffAndRoundedNumbers) {
    EXPECT_TRUE(parse_bool("on"));
    EXPECT_FALSE(parse_bool("OFF"));
    EXPECT_TRUE(parse_bool("1"));
    // Numbers are rounded and any nonzero result is true: 0.5 rounds to 1, 0.4 to 0, and -3 stays
    // nonzero.
    EXPECT_TRUE(parse_bool("0.5"));  // rounds to 1
    EXPECT_FALSE(parse_bool("0.4"));
    EXPECT_TRUE(parse_bool("-3"));
    EXPECT_EQ(error_code([] { parse_bool("yes"); }), -224);
    EXPECT_EQ(error_code([] { parse_bool("1V"); }), -224);
}

TEST(ScpiChannelList, FormsAndErrors) {
    EXPECT_EQ(parse_channel_list("(@2)"), (std::vector<unsigned>{2}));
    EXPECT_EQ(parse_channel_list("(@1,3)"), (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(parse_channel_list("(@1:4)"), (std::vector<unsigned>{1, 2, 3, 4}));
    // Ranges expand in either direction and items keep their written order: "(@4:2, 7)" gives 4,
    // 3, 2, 7.
    EXPECT_EQ(parse_channel_list("(@4:2, 7)"), (std::vector<unsigned>{4, 3, 2, 7}));
    for (const char *bad : {"(@)", "(@1:)", "(@a)", "(@1,,2)", "(1)", "(@1"})
        EXPECT_EQ(error_code([&] { parse_channel_list(bad); }), -102) << bad;
    EXPECT_EQ(error_code([] { parse_channel_list("(@1:999999)"); }), -222);
    // A channel named twice, even by overlap between a range and a single channel, is a -102
    // syntax error, and the detail names the repeated channel.
    for (const char *twice : {"(@1,1)", "(@1:8,1:8)", "(@3,1:4)", "(@4:1,2)"})
        EXPECT_EQ(error_code([&] { parse_channel_list(twice); }), -102) << twice;
    try {
        parse_channel_list("(@1,1)");
        ADD_FAILURE() << "(@1,1) accepted";
    } catch (const ScpiError &e) {
        EXPECT_EQ(e.detail, "channel list '(@1,1)': channel 1 is named twice");
    }
}

// The text is wrapped in double quotes, and each quote inside it is doubled.
TEST(ScpiString, QuotesDoubled) { EXPECT_EQ(quote("say \"hi\""), "\"say \"\"hi\"\"\""); }
