// Channel names: the file's lines, the rules of a name, a name read as its channel, the file rewritten, the
// names through the local protocol.
#include "tavlo_common/board.h"
#include "tavlo_common/error.h"
#include "tavlo_common/local_protocol.h"
#include "tavlo_common/names.h"
#include "tavlo_common/names_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tc = tavlo::common;
using tc::Kind;

namespace {

// One bad names file: its text, the fault it must raise and the exact message.
struct Refusal {
    const char *text;
    tc::Fault fault;
    const char *message;
};

// Line numbers count comment and blank lines, as the second and sixth entries show. Channels run
// from 1 to 255. A duplicate name is found across kinds and regardless of case. Bad bytes appear
// escaped in the message, in upper-case hex. The long name is 41 letters, one more than the
// 40-byte limit.
const Refusal kFileRefusals[] = {
    {"analog 3 3V3 rail\n", tc::Fault::Syntax,
     "names line 1: bad channel name \"3V3 rail\": it would read as a channel number or range; start it with a "
     "letter"},
    {"# heaters\nanalog 3 1-2\n", tc::Fault::Syntax,
     "names line 2: bad channel name \"1-2\": it would read as a channel number or range; start it with a letter"},
    {"power 1 -5\n", tc::Fault::Syntax,
     "names line 1: bad channel name \"-5\": it would read as a channel number or range; start it with a letter"},
    {"analog 1 heater\nanalog 2 Heater\n", tc::Fault::Refused,
     "names line 2: the name \"Heater\" is given twice (analog 1 has it)"},
    {"analog 1 heater\npower 2 heater\n", tc::Fault::Refused,
     "names line 2: the name \"heater\" is given twice (analog 1 has it)"},
    {"analog 1 a\n\nanalog 1 b\n", tc::Fault::Refused, "names line 3: analog 1 is named twice (\"a\" before)"},
    {"relay 1 pump\n", tc::Fault::Syntax,
     "names line 1: unknown kind \"relay\": expected analog, power or digital, then CHANNEL NAME"},
    {"analog 0 zero\n", tc::Fault::Syntax, "names line 1: bad channel \"0\": expected one number 1..255"},
    {"analog 256 far\n", tc::Fault::Syntax, "names line 1: bad channel \"256\": expected one number 1..255"},
    {"analog three x\n", tc::Fault::Syntax, "names line 1: bad channel \"three\": expected one number 1..255"},
    {"analog\n", tc::Fault::Syntax, "names line 1: no channel after \"analog\""},
    {"analog 3   \n", tc::Fault::Syntax, "names line 1: no name after \"analog 3\""},
    {"analog 3 volt\n", tc::Fault::Syntax, "names line 1: bad channel name \"volt\": that is the name of a quantity"},
    {"digital 2 OFF\n", tc::Fault::Syntax, "names line 1: bad channel name \"OFF\": that is the name of a quantity"},
    {"analog 3 say \"hi\"\n", tc::Fault::Syntax, "names line 1: bad channel name \"say \"hi\"\": a double quote"},
    {"analog 3 a\x01z\n", tc::Fault::Syntax, "names line 1: bad channel name \"a\\x01z\": a control character"},
    {"analog 3 caf\xff\n", tc::Fault::Syntax, "names line 1: bad channel name \"caf\\xFF\": bytes that are not UTF-8"},
    {"analog 3 abcdefghijklmnopqrstuvwxyzabcdefghijklmno\n", tc::Fault::Syntax,
     "names line 1: bad channel name \"abcdefghijklmnopqrstuvwxyzabcdefghijklmno\": longer than 40 bytes"},
};

class FileRefusal : public testing::TestWithParam<Refusal> {};

// If parse returns instead of throwing, the test fails and shows the text that was accepted.
TEST_P(FileRefusal, NamesTheLine) {
    const Refusal &r = GetParam();
    try {
        tc::ChannelNames::parse(r.text, "names");
        FAIL() << "accepted: " << r.text;
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), r.fault);
        EXPECT_EQ(std::string(e.what()), r.message);
    }
}

// Runs the test once for each entry of kFileRefusals.
INSTANTIATE_TEST_SUITE_P(Names, FileRefusal, testing::ValuesIn(kFileRefusals));

// The comment, the blank line and the extra spaces around "DUT supply" are there to show that the
// text survives unchanged.
const char *kLab =
    "# Names of the rig in room 4\n"
    "analog 3 heater bias\n"
    "\n"
    "power 1   DUT supply  \n"
    "digital 8 Pump\n";

// The last check splits its literal after the escape, because a \x escape would otherwise take in
// the hex letters that follow it.
TEST(Names, ReadsTheFileNamesWithSpacesAndComments) {
    tc::ChannelNames names = tc::ChannelNames::parse(kLab, "names");
    // Comment and blank lines are not entries, so three lines give three names.
    ASSERT_EQ(names.entries().size(), 3u);
    EXPECT_EQ(*names.name_of(Kind::Analog, 3), "heater bias");
    // Spaces around a name are dropped: "   DUT supply  " gives "DUT supply".
    EXPECT_EQ(*names.name_of(Kind::Power, 1), "DUT supply");
    // name_of returns a pointer, null for a channel with no name.
    EXPECT_EQ(names.name_of(Kind::Analog, 1), nullptr);
    EXPECT_EQ(names.channel_of(Kind::Analog, "Heater Bias"), 3u);
    EXPECT_EQ(names.channel_of(Kind::Power, "heater bias"), std::nullopt);  // a name is of its own kind
    EXPECT_EQ(names.text(), kLab);                                          // read and written back unchanged
    // Unicode is a name's letters too; valid UTF-8 passes.
    EXPECT_NO_THROW(
        tc::ChannelNames::parse("analog 1 Heizung \xc3\x9c"
                                "berdruck\n",
                                ""));
}

// An existing line is changed where it stands, the empty name removes its line, and a new name is
// added at the end. Comment and blank lines are kept.
TEST(Names, ChangesKeepTheLabsLinesAndOrder) {
    tc::ChannelNames names = tc::ChannelNames::parse(kLab, "names");
    names.set(Kind::Analog, 3, "heater");   // in place
    names.set(Kind::Power, 1, "");          // the line goes
    names.set(Kind::Analog, 5, "probe 2");  // at the end
    names.set(Kind::Analog, 7, "");         // nothing to remove: nothing changes
    // The power line is gone, and analog 5 follows digital 8 rather than being sorted next to
    // analog 3.
    EXPECT_EQ(names.text(),
              "# Names of the rig in room 4\n"
              "analog 3 heater\n"
              "\n"
              "digital 8 Pump\n"
              "analog 5 probe 2\n");
    // Lookup still ignores case after the changes: "pump" finds "Pump".
    EXPECT_EQ(names.channel_of(Kind::Digital, "pump"), 8u);
    EXPECT_EQ(names.channel_of(Kind::Analog, "probe 2"), 5u);
}

TEST(Names, SetRefusesATakenOrBadNameAndChangesNothing) {
    tc::ChannelNames names = tc::ChannelNames::parse(kLab, "names");
    try {
        // "Heater Bias" clashes with analog 3's "heater bias" although the kind and the case
        // differ.
        names.set(Kind::Power, 2, "Heater Bias");
        FAIL();
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::Refused);
        EXPECT_STREQ(e.what(), "the name \"Heater Bias\" is taken: analog 3 has it");
    }
    // A list like "2,3" or a text like ".5" is not a name, because neither starts with a letter.
    EXPECT_THROW(names.set(Kind::Power, 2, "2,3"), tc::Error);
    EXPECT_THROW(names.set(Kind::Power, 2, ".5"), tc::Error);
    // The refused calls left the text exactly as parsed.
    EXPECT_EQ(names.text(), kLab);
    // Renaming a channel to its own name in another case is no duplicate.
    names.set(Kind::Analog, 3, "Heater Bias");
    EXPECT_EQ(*names.name_of(Kind::Analog, 3), "Heater Bias");
}

// The counts 8, 4 and 8 cover analog 3, power 1 and digital 8, so a channel equal to the count
// passes.
TEST(Names, CheckedAgainstTheBoardsCountNamingTheLine) {
    tc::Capabilities caps;
    caps.analog.count = 8;
    caps.power.count = 4;
    caps.digital.count = 8;
    tc::ChannelNames::parse(kLab, "names").check(caps, "names");
    tc::ChannelNames far = tc::ChannelNames::parse("analog 1 a\npower 5 big supply\n", "names");
    try {
        far.check(caps, "names");
        FAIL();
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::Refused);
        EXPECT_STREQ(e.what(), "names line 2: \"big supply\" names power 5, but the board has 4 power channels");
    }
}

// Text that reads as numbers is expanded ("1,3-4" gives 1, 3 and 4). Any other text is one whole
// name, matched regardless of case. A prefix like "heater" does not match.
TEST(Names, AChannelArgumentIsNumbersOrOneName) {
    tc::ChannelNames names = tc::ChannelNames::parse(kLab, "names");
    EXPECT_EQ(tc::channels_of_text(Kind::Analog, "1,3-4", names), (std::vector<unsigned>{1, 3, 4}));
    EXPECT_EQ(tc::channels_of_text(Kind::Analog, "HEATER BIAS", names), (std::vector<unsigned>{3}));
    try {
        tc::channels_of_text(Kind::Analog, "heater", names);
        FAIL();
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::Syntax);
        EXPECT_STREQ(e.what(), "no analog channel is named \"heater\": the names are \"heater bias\"");
    }
    try {
        // With no names at all, the message says that no channel of the kind has one.
        tc::channels_of_text(Kind::Analog, "x", {});
        FAIL();
    } catch (const tc::Error &e) {
        EXPECT_STREQ(e.what(), "no analog channel is named \"x\": no analog channel has a name");
    }
}

// Each test works in a directory named after the process id and the test, removed before and
// after. The file sits in "sub", which does not exist at first, so writing has to create it.
class NamesFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavlo-names-test-" + std::to_string(getpid()) + "-" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path() const { return (dir_ / "sub" / "names").string(); }
    std::string read() const {
        std::ifstream in(path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir_;
};

// A missing file loads as empty names, not as an error.
TEST_F(NamesFile, MissingIsEmptyAndAChangeMakesItsFolder) {
    EXPECT_TRUE(tc::load_names(path()).empty());
    // change_names loads the file, applies the function, writes the result and returns the names
    // as written.
    tc::ChannelNames after =
        tc::change_names(path(), [](tc::ChannelNames &n) { n.set(Kind::Analog, 3, "heater bias"); });
    EXPECT_EQ(*after.name_of(Kind::Analog, 3), "heater bias");
    EXPECT_EQ(read(), "analog 3 heater bias\n");
    // No file with the ".new" suffix is left next to the names file after the write.
    EXPECT_FALSE(std::filesystem::exists(path() + ".new"));
    EXPECT_EQ(*tc::load_names(path()).name_of(Kind::Analog, 3), "heater bias");
}

// The second function throws because the name is taken, so the file keeps the first change.
TEST_F(NamesFile, ARefusedChangeWritesNothing) {
    tc::change_names(path(), [](tc::ChannelNames &n) { n.set(Kind::Analog, 3, "heater bias"); });
    EXPECT_THROW(tc::change_names(path(), [](tc::ChannelNames &n) { n.set(Kind::Power, 1, "heater bias"); }),
                 tc::Error);
    EXPECT_EQ(read(), "analog 3 heater bias\n");
}

// When loading from a file, its path takes the place of the label in the message, followed by the
// line number.
TEST_F(NamesFile, ABadFileIsRefusedNamingItsPathAndLine) {
    std::filesystem::create_directories(dir_ / "sub");
    std::ofstream(path()) << "analog 1 ok\nanalog 2 9V\n";
    try {
        tc::load_names(path());
        FAIL();
    } catch (const tc::Error &e) {
        // rfind with position 0 is a check that the message starts with this text. The rest of the
        // message is not fixed here.
        EXPECT_EQ(std::string(e.what()).rfind(path() + " line 2: bad channel name \"9V\"", 0), 0u) << e.what();
    }
    // Nobody's change is written over a file the lab must fix first.
    EXPECT_THROW(tc::change_names(path(), [](tc::ChannelNames &n) { n.set(Kind::Analog, 3, "x"); }), tc::Error);
    EXPECT_EQ(read(), "analog 1 ok\nanalog 2 9V\n");
}

// The variables as they were before a test changed them.
class Environment {
public:
    // Records each variable's value, or that it was unset. The names are moved out of the by-value
    // vector into saved_.
    explicit Environment(std::vector<std::string> names) {
        for (std::string &n : names) {
            const char *v = std::getenv(n.c_str());
            saved_.emplace_back(std::move(n), v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    // Puts the saved values back and unsets those that were unset before, so a changed HOME or
    // XDG_CONFIG_HOME does not reach later tests.
    ~Environment() {
        for (const auto &[n, v] : saved_)
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variable wins. Without it, the given state directory is used with "/names" added. Without a
// state directory, the file is XDG_CONFIG_HOME/tavlo/names, and without that,
// HOME/.config/tavlo/names.
TEST(NamesPlace, TheVariableThenTheStateDirectoryThenTheUsersConfig) {
    Environment keep({tc::kNamesVariable, "XDG_CONFIG_HOME", "HOME"});
    setenv(tc::kNamesVariable, "/srv/lab/names", 1);
    EXPECT_EQ(tc::names_file("/var/lib/tavlo-scpid"), "/srv/lab/names");
    unsetenv(tc::kNamesVariable);
    EXPECT_EQ(tc::names_file("/var/lib/tavlo-scpid"), "/var/lib/tavlo-scpid/names");
    setenv("XDG_CONFIG_HOME", "/home/lab/.cfg", 1);
    EXPECT_EQ(tc::names_file(std::nullopt), "/home/lab/.cfg/tavlo/names");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/lab", 1);
    EXPECT_EQ(tc::names_file(std::nullopt), "/home/lab/.config/tavlo/names");
}

TEST(NamesProtocol, SetNameAndTheListGoThroughWhole) {
    namespace local = tc::local;
    local::Request q{.op = local::Op::SetName, .slot = 5, .kind = Kind::Power, .channels = {2}};
    q.name = "DUT supply";
    // encode then decode must give back every field, including the name with its space.
    local::Request back = local::decode_request(local::encode(q));
    EXPECT_EQ(back.op, local::Op::SetName);
    EXPECT_EQ(back.slot, 5);
    EXPECT_EQ(back.kind, Kind::Power);
    EXPECT_EQ(back.channels, std::vector<unsigned>{2});
    EXPECT_EQ(back.name, "DUT supply");
    // A Names request carries only its operation.
    EXPECT_EQ(local::decode_request(local::encode({.op = local::Op::Names})).op, local::Op::Names);

    tc::ChannelNames names = tc::ChannelNames::parse(kLab, "");
    // A names reply is decoded back into ChannelNames with its entries and their case.
    tc::ChannelNames got = local::result_of<tc::ChannelNames>(local::reply(names));
    ASSERT_EQ(got.entries().size(), 3u);
    EXPECT_EQ(*got.name_of(Kind::Digital, 8), "Pump");
    // Operations between the board's and the names' are none.
    EXPECT_THROW(local::decode_request(std::string(1, char(79))), local::ProtocolError);
}

}  // namespace
