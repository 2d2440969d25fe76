// The saved setups' file: what goes in comes back, a file that makes no sense is refused naming what is wrong, a
// setup saved in a state directory is there for the next server.
#include "state/setups.h"

#include "tavlo_common/error.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using Saved = tavlo::server::Setup;
using tavlo::server::Setups;
namespace common = tavlo::common;

namespace {

// One setup with a channel of each kind and one slew. The number of values differs by kind: 4
// analog, 6 power, 1 digital.
Saved example() {
    Saved s;
    s.channels.push_back({common::Kind::Analog, 1, {2.5, -10, 10, 1}});
    s.channels.push_back({common::Kind::Power, 2, {9.5, 0.25, 0, 12, 3, 0}});
    s.channels.push_back({common::Kind::Digital, 3, {1}});
    s.slews.push_back({common::Kind::Power, common::position::kPowerCurr, 2, 0.5});
    return s;
}

// Field-by-field comparison. The ASSERT on the sizes returns before the loop could index past the
// shorter list.
void expect_same(const Saved &a, const Saved &b) {
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (size_t i = 0; i < a.channels.size(); ++i) {
        EXPECT_EQ(a.channels[i].kind, b.channels[i].kind);
        EXPECT_EQ(a.channels[i].channel, b.channels[i].channel);
        EXPECT_EQ(a.channels[i].values, b.channels[i].values);
    }
    ASSERT_EQ(a.slews.size(), b.slews.size());
    for (size_t i = 0; i < a.slews.size(); ++i) {
        EXPECT_EQ(a.slews[i].kind, b.slews[i].kind);
        EXPECT_EQ(a.slews[i].quantity, b.slews[i].quantity);
        EXPECT_EQ(a.slews[i].channel, b.slews[i].channel);
        EXPECT_EQ(a.slews[i].rate, b.slews[i].rate);
    }
}

TEST(SetupsTest, TheJsonGivesBackWhatWasSaved) {
    // An empty setup 0 beside a full setup 7. An empty setup must still come back.
    std::map<int, Saved> saved{{0, Saved{}}, {7, example()}};
    std::map<int, Saved> back = tavlo::server::setups_from_json(tavlo::server::to_json(saved));
    ASSERT_EQ(back.size(), 2u);
    expect_same(back.at(7), saved.at(7));
    EXPECT_TRUE(back.at(0).channels.empty());
}

TEST(SetupsTest, AFileThatMakesNoSenseIsRefusedNamingWhatIsWrong) {
    const std::pair<const char *, const char *> cases[] = {
        {"[]", "not a JSON object with \"setups\""},
        {R"({"setups": {"12": {}}})", "setup 12: not a number 0..9"},
        {R"({"setups": {"1": {"analog": [{"channel": 0}]}}})", "setup 1: \"channel\" is not 1..255"},
        {R"({"setups": {"1": {"analog": [{"channel": 1, "volt": 1, "min": 0, "max": 5}]}}})",
         "setup 1 analog 1: \"on\" is not a number"},
        {R"({"setups": {"1": {"slew": [{"kind": "digital", "name": "on", "channel": 1, "rate": 1}]}}})",
         "setup 1: a slew of no known setpoint"},
        {R"({"setups": {"1": {"slew": [{"kind": "analog", "name": "volt", "channel": 1, "rate": -1}]}}})",
         "setup 1: a slew rate is not above 0"},
    };
    // Each text must throw common::Error with exactly the given message. ADD_FAILURE marks a text
    // that parsed.
    for (auto [text, why] : cases) {
        try {
            tavlo::server::setups_from_json(text);
            ADD_FAILURE() << text << " was taken";
        } catch (const common::Error &e) {
            EXPECT_EQ(std::string(e.what()), why) << text;
        }
    }
}

TEST(SetupsTest, KeptInADirectoryTheyAreThereForTheNextServer) {
    // The process id in the name keeps parallel runs apart.
    std::string dir = std::filesystem::temp_directory_path() / ("tavlo-setups-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run.
    std::filesystem::remove_all(dir);
    {
        Setups memory;
        memory.save(4, example());
        // Without keep_in, setups live only in memory.
        EXPECT_FALSE(memory.kept());
        // A saved number can be read back; an unsaved one gives nothing.
        ASSERT_TRUE(memory.get(4));
        EXPECT_FALSE(memory.get(5));
    }
    {
        Setups first;
        // The directory is still empty, so setup 4 is not there yet.
        first.keep_in(dir);
        EXPECT_TRUE(first.kept());
        EXPECT_FALSE(first.get(4));
        // Saving with a directory writes the file that the next object reads.
        first.save(4, example());
    }
    Setups next;
    next.keep_in(dir);
    // A new object on the same directory finds the setup, with every field intact.
    ASSERT_TRUE(next.get(4));
    expect_same(*next.get(4), example());
    // A file that cannot be read as setups stops the server rather than losing them silently.
    std::ofstream(dir + "/setups.json") << "{";
    Setups broken;
    // The truncated JSON makes keep_in throw instead of starting empty.
    EXPECT_THROW(broken.keep_in(dir), common::Error);
    std::filesystem::remove_all(dir);
}

}  // namespace
