// Tests of the command-line scanner that tavlo and tavlo-scpid share.
#include "tavlo_common/error.h"
#include "tavlo_common/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tc = tavlo::common;

namespace {

// A tool with a flag (-q/--quiet), an option with a value (--port) and one whose values may be refused (--count).
struct Tool {
    // Each entry is "name=value". A flag has an empty value, as in "quiet=".
    std::vector<std::string> applied;  // "name=value" in the order applied
    // The third field says whether the option takes a value. --count has no short letter (0) and
    // throws for any value but "1" or "2", so that a handler's own refusal can be tested.
    std::vector<tc::Option> table() {
        auto record = [this](std::string name) {
            // The inner handler captures name by value, because record's parameter is gone once
            // record returns.
            return [this, name](const std::string &v) { applied.push_back(name + "=" + v); };
        };
        return {
            {"--quiet", 'q', false, record("quiet")},
            {"--port", 'p', true, record("port")},
            {"--count", 0, true,
             [this](const std::string &v) {
                 if (v != "1" && v != "2") throw tc::Error(tc::Fault::Syntax, "bad --count \"" + v + "\"");
                 applied.push_back("count=" + v);
             }},
        };
    }
    // The applied options, then "|", then the operands.
    std::vector<std::string> scan(const std::vector<std::string> &args, const tc::OptionTexts &texts = {}) {
        auto options = table();
        // scan_options calls each handler as it meets the option and returns the remaining words
        // as operands.
        std::vector<std::string> out = tc::scan_options(args, options, texts);
        std::vector<std::string> all = applied;
        all.push_back("|");
        all.insert(all.end(), out.begin(), out.end());
        return all;
    }
};

struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
};

TEST(ScanOptions, AppliesOptionsInOrderAndKeepsOperands) {
    const Case cases[] = {
        {{}, {"|"}},
        {{"get", "analog"}, {"|", "get", "analog"}},
        {{"--quiet", "get", "-q"}, {"quiet=", "quiet=", "|", "get"}},
        {{"--port", "sim", "x"}, {"port=sim", "|", "x"}},
        {{"--port=sim:slot=3", "x"}, {"port=sim:slot=3", "|", "x"}},
        {{"--port="}, {"port=", "|"}},
        {{"-p", "sim"}, {"port=sim", "|"}},
        // A value is taken as it is, even when it looks like an option.
        {{"--port", "--quiet"}, {"port=--quiet", "|"}},
        {{"--count", "2", "--count=1"}, {"count=2", "count=1", "|"}},
        // "-" alone is an operand; "--" ends the options.
        {{"-", "a"}, {"|", "-", "a"}},
        {{"--quiet", "--", "--port", "-q", "--"}, {"quiet=", "|", "--port", "-q", "--"}},
        {{"a", "--quiet", "b"}, {"quiet=", "|", "a", "b"}},
    };
    // A new Tool for each case, so that applied starts empty.
    for (const Case &c : cases) {
        Tool tool;
        EXPECT_EQ(tool.scan(c.args), c.want) << ::testing::PrintToString(c.args);
    }
}

struct Refusal {
    std::vector<std::string> args;
    const char *message;
};

// Every refusal must be a Syntax fault with exit status 2. "(accepted)" stands in for the message
// when nothing is thrown, so the comparison fails and shows it.
std::string refusal(const std::vector<std::string> &args, const tc::OptionTexts &texts) {
    Tool tool;
    try {
        tool.scan(args, texts);
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::Syntax);
        EXPECT_EQ(e.exit_status(), 2);
        return e.what();
    }
    return "(accepted)";
}

TEST(ScanOptions, RefusesWithTheDefaultTexts) {
    const Refusal cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus=1"},
        {{"-x"}, "unknown option -x"},
        {{"-q=1"}, "unknown option -q=1"},    // "=" only follows a long name
        {{"--qui"}, "unknown option --qui"},  // no abbreviations
        {{"--port"}, "option --port needs a value"},
        {{"x", "-p"}, "option -p needs a value"},
        {{"--quiet=yes"}, "option --quiet takes no value"},
        {{"--quiet="}, "option --quiet takes no value"},
        {{"--count", "3"}, "bad --count \"3\""},
    };
    for (const Refusal &c : cases) EXPECT_EQ(refusal(c.args, {}), c.message) << ::testing::PrintToString(c.args);
}

// Each %s is replaced by the option as it was written, short or long.
TEST(ScanOptions, WordsRefusalsAsTheToolDoes) {
    const tc::OptionTexts texts{.unknown = "unknown option %s (see tool --help)",
                                .needs_value = "%s needs a value",
                                .takes_no_value = "%s takes no value"};
    EXPECT_EQ(refusal({"--bogus"}, texts), "unknown option --bogus (see tool --help)");
    EXPECT_EQ(refusal({"--port"}, texts), "--port needs a value");
    EXPECT_EQ(refusal({"--quiet=1"}, texts), "--quiet takes no value");
}

// With operands off, every word that is not an option is reported as unknown, even "-" and "--",
// but a value after --port is still taken ("get").
TEST(ScanOptions, WithoutOperandsEveryOtherWordIsUnknown) {
    const tc::OptionTexts texts{.operands = false};
    for (const char *word : {"get", "-", "--"})
        EXPECT_EQ(refusal({"--quiet", word}, texts), std::string("unknown option ") + word);
    Tool tool;
    EXPECT_EQ(tool.scan({"--quiet", "--port", "get"}, texts), (std::vector<std::string>{"quiet=", "port=get", "|"}));
}

// Handlers already called stay applied. --quiet, after the refused --bogus, is never reached.
TEST(ScanOptions, StopsAtTheFirstRefusal) {
    Tool tool;
    EXPECT_THROW(tool.scan({"--port", "a", "--bogus", "--quiet"}), tc::Error);
    EXPECT_EQ(tool.applied, (std::vector<std::string>{"port=a"}));
}

// Where "--" came tells a tool which words are its own and which belong to a command it runs.
TEST(ScanOptions, ReportsWhereTheOptionsEnded) {
    Tool tool;
    auto options = tool.table();
    // Starts at 7 to show that the call overwrites it. The index counts the operands seen before
    // the first "--": here "run", so 1. A later "--" is an ordinary operand.
    std::optional<size_t> dashes = 7;
    auto words =
        tc::scan_options(std::vector<std::string>{"run", "--quiet", "--", "ls", "--", "-q"}, options, {}, &dashes);
    EXPECT_EQ(words, (std::vector<std::string>{"run", "ls", "--", "-q"}));
    EXPECT_EQ(dashes, std::optional<size_t>(1));
    // With no "--", the index is reset to nullopt.
    tc::scan_options(std::vector<std::string>{"run", "-q"}, options, {}, &dashes);
    EXPECT_EQ(dashes, std::nullopt);
    tc::scan_options(std::vector<std::string>{"--"}, options, {}, &dashes);
    EXPECT_EQ(dashes, std::optional<size_t>(0));
}

// The board's two options, the same for every tool that opens it.
TEST(BoardOptions, PortAndSlotKeepTheirTexts) {
    std::optional<std::string> port, slot;
    const tc::Option options[] = {tc::port_option(port), tc::slot_option(slot)};
    auto words = tc::scan_options(std::vector<std::string>{"--port=sim:slot=5", "info", "--slot", "7Bh"}, options, {});
    EXPECT_EQ(words, (std::vector<std::string>{"info"}));
    EXPECT_EQ(port, std::optional<std::string>("sim:slot=5"));
    EXPECT_EQ(slot, std::optional<std::string>("7Bh"));
}

// number_within takes the whole text as a finite decimal number within both bounds, inclusive, so
// 3600 passes and 3601 does not. Spaces, trailing letters, nan, inf and overflow are refused.
// integer_within takes digits only, so "+1" and "1.5" are refused.
TEST(OptionValues, WholeTextsWithinTheirRange) {
    EXPECT_EQ(tc::number_within("0.5", 0.001, 86400), std::optional<double>(0.5));
    EXPECT_EQ(tc::number_within("3600", 1, 3600), std::optional<double>(3600));
    for (const char *bad : {"", "0", "3601", "nan", "inf", "1x", " 1", "1e999", "-1"})
        EXPECT_EQ(tc::number_within(bad, 1, 3600), std::nullopt) << bad;
    EXPECT_EQ(tc::integer_within("65535", 1, 65535), std::optional<unsigned long>(65535));
    EXPECT_EQ(tc::integer_within("0", 0, 10), std::optional<unsigned long>(0));
    for (const char *bad : {"", "0", "65536", "1.5", "+1", "-1", "99999999999999999999999"})
        EXPECT_EQ(tc::integer_within(bad, 1, 65535), std::nullopt) << bad;
}

}  // namespace
