// The protection state file: its text, the stricter of two settings, the refusal of a file that is not one.
#include "state/state_file.h"

#include "tavlo_common/error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tavlo::server;

namespace {

// Builds the saved protection settings from their four fields.
SavedProtection settings(bool on, double delay, std::optional<double> temp, std::set<uint8_t> slots) {
    SavedProtection s;
    s.watchdog_on = on;
    s.watchdog_delay = delay;
    s.temperature_limit = temp;
    s.slots = std::move(slots);
    return s;
}

TEST(StateFile, TheTextAndBack) {
    SavedProtection s = settings(true, 2.5, 70, {5, 9});
    // Two-space indentation. A whole temperature is written as 70.0, and slots are listed in
    // ascending order.
    EXPECT_EQ(to_json(s),
              "{\n  \"watchdog\": {\n    \"on\": true,\n    \"delay_s\": 2.5\n  },\n"
              "  \"temperature_limit_c\": 70.0,\n  \"slots\": [\n    5,\n    9\n  ]\n}\n");
    // Parsing the text gives back equal settings.
    EXPECT_EQ(from_json(to_json(s)), s);
    EXPECT_EQ(s.text(), "watchdog 2.5 s, over-temperature above 70 C");
    // Watchdog off and no temperature limit: nothing is armed.
    EXPECT_FALSE(settings(false, 60, std::nullopt, {5}).armed());
    // The text names only the protections that are on; here the temperature limit alone.
    EXPECT_EQ(settings(false, 60, 60, {}).text(), "over-temperature above 60 C");
}

// The watchdog is on if either side has it on. The delay is the shorter among the sides that are
// on; in the third case 10 wins over the off side's 2. The temperature limit is the lower one that
// is set, and the slots are the union.
TEST(StateFile, TheStricterOfTwo) {
    struct Case {
        SavedProtection a, b, want;
    } cases[] = {
        {settings(true, 20, std::nullopt, {5}), settings(true, 5, std::nullopt, {7}),
         settings(true, 5, std::nullopt, {5, 7})},
        {settings(false, 60, 80, {5}), settings(true, 30, 70, {5}), settings(true, 30, 70, {5})},
        {settings(true, 10, std::nullopt, {5}), settings(false, 2, 90, {5}), settings(true, 10, 90, {5})},
        {settings(false, 60, 60, {5}), settings(false, 60, std::nullopt, {}), settings(false, 60, 60, {5})},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stricter(c.a, c.b), c.want) << to_json(c.a) << to_json(c.b);
        // Swapping the arguments gives the same armed state.
        EXPECT_EQ(stricter(c.b, c.a).armed(), c.want.armed());
    }
}

TEST(StateFile, SavedAtomicallyAndLoaded) {
    std::string dir = std::filesystem::temp_directory_path() / ("state-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    StateFile file(dir + "/sub");
    // The parent directory does not exist, so save throws.
    EXPECT_THROW(file.save(settings(true, 5, std::nullopt, {5})), tavlo::common::Error);  // no directory yet
    std::filesystem::create_directory(dir);
    // Creates the sub directory; its mode is checked to be 0700.
    file.make_directory();
    struct stat st {};
    ASSERT_EQ(stat((dir + "/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No file yet, so load gives nothing.
    EXPECT_EQ(file.load(), std::nullopt);
    file.save(settings(true, 5, std::nullopt, {5}));
    // The second save replaces the first.
    file.save(settings(true, 3, 40, {5, 6}));
    EXPECT_EQ(file.load(), settings(true, 3, 40, {5, 6}));
    // The directory holds only the file, so no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/sub"), {}), 1);
    std::filesystem::remove_all(dir);
}

TEST(StateFile, AFileThatIsNotOneIsRefusedByName) {
    const char *bad[][2] = {
        {"", "not a JSON object"},
        {"[]", "not a JSON object"},
        {R"({"watchdog": {"on": true, "delay_s": 4000}, "temperature_limit_c": null, "slots": []})",
         "\"delay_s\" is not a number from 1 to 3600"},
        {R"({"watchdog": {"on": true, "delay_s": 4}, "temperature_limit_c": 200, "slots": []})",
         "\"temperature_limit_c\" is not a number from 0 to 125"},
        {R"({"watchdog": {"on": true, "delay_s": 4}, "temperature_limit_c": null, "slots": [-1]})",
         "\"slots\" holds no slot number"},
        {R"({"watchdog": {"on": true, "delay_s": 4}, "temperature_limit_c": null, "slots": 5})",
         "\"slots\" is not a list"},
        {R"({"watchdog": {"delay_s": 4}, "temperature_limit_c": null, "slots": []})", "a key is missing"},
    };
    for (auto &[text, message] : bad) {
        try {
            from_json(text);
            ADD_FAILURE() << text;
        } catch (const tavlo::common::Error &e) {
            // Only the start of each message is compared; the rest of the text may add detail.
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(message).size()), message) << text;
            // A refused file gives exit status 1.
            EXPECT_EQ(e.exit_status(), 1);
        }
    }
}

}  // namespace
