// The C calls of channel names: a name or a number as the channel, a channel's name, naming one, and what they
// refuse, against a names file of this test's own.
#include "tavlo_board.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Asks first with no buffer to get the length of the last error text, sizes the string to that
// length, then fetches again with room for the terminator, which lands in the string's own
// trailing null.
std::string error_text() {
    std::string s(TAVLOBoard_ErrorText(nullptr, 0), '\0');
    TAVLOBoard_ErrorText(s.data(), s.size() + 1);
    return s;
}

// Each test gets its own names file, found through TAVLO_NAMES and keyed by process id, and a
// simulated board in slot 5.
class NamesApi : public testing::Test {
protected:
    void SetUp() override {
        path_ = "/tmp/tavlo-names-capi-" + std::to_string(getpid());
        // Drops a file left by an earlier run with the same process id, so every test starts with
        // no names.
        std::remove(path_.c_str());
        setenv("TAVLO_NAMES", path_.c_str(), 1);
        // An ASSERT here ends the test at once if the board does not open, and shows the library's
        // error text.
        ASSERT_EQ(TAVLOBoard_Open("sim:slot=5"), 0) << error_text();
    }
    void TearDown() override {
        std::remove(path_.c_str());
        unsetenv("TAVLO_NAMES");
    }
    // An unnamed channel comes back as the empty string, as the first check of the next test
    // shows.
    std::string name_of(int32_t kind, uint32_t channel) {
        char buffer[TAVLOBOARD_NAME_SIZE];
        EXPECT_EQ(TAVLOBoard_ChannelName(kind, channel, buffer, sizeof buffer), 0) << error_text();
        return buffer;
    }
    std::string path_;
};

TEST_F(NamesApi, NamedOnceTheNameIsTheChannel) {
    EXPECT_EQ(name_of(TAVLOBOARD_ANALOG, 3), "");
    // The first argument is the slot, 5, the same one SetUp opened.
    ASSERT_EQ(TAVLOBoard_SetChannelName(5, TAVLOBOARD_ANALOG, 3, "heater bias"), 0) << error_text();
    EXPECT_EQ(name_of(TAVLOBOARD_ANALOG, 3), "heater bias");
    uint32_t channel = 0;
    // Looking a name up ignores case, so "HEATER bias" finds "heater bias".
    ASSERT_EQ(TAVLOBoard_ChannelOf(TAVLOBOARD_ANALOG, "HEATER bias", &channel), 0) << error_text();
    EXPECT_EQ(channel, 3u);
    // Cut to the buffer, always terminated.
    char small[5];
    // Five bytes hold four letters and the terminator, so "heater bias" comes back as "heat", and
    // the call still succeeds.
    ASSERT_EQ(TAVLOBoard_ChannelName(TAVLOBOARD_ANALOG, 3, small, sizeof small), 0);
    EXPECT_STREQ(small, "heat");
    // Setting the empty name takes the channel's name away.
    ASSERT_EQ(TAVLOBoard_SetChannelName(5, TAVLOBOARD_ANALOG, 3, ""), 0) << error_text();
    EXPECT_EQ(name_of(TAVLOBOARD_ANALOG, 3), "");
}

TEST_F(NamesApi, RefusalsSayWhy) {
    ASSERT_EQ(TAVLOBoard_SetChannelName(5, TAVLOBOARD_ANALOG, 3, "heater bias"), 0) << error_text();
    // Each call's status and its error text, read right after it.
    auto refused = [](int32_t status, int32_t expected, const char *text) {
        EXPECT_EQ(status, expected) << text;
        // The text must be read before any other call, because the next call sets its own error
        // text.
        EXPECT_EQ(error_text(), text);
    };
    uint32_t channel = 0;
    // A name is unique across kinds and regardless of case, so power 1 cannot take analog 3's
    // name.
    refused(TAVLOBoard_SetChannelName(5, TAVLOBOARD_POWER, 1, "Heater Bias"), TAVLOBOARD_E_REFUSED,
            "the name \"Heater Bias\" is taken: analog 3 has it");
    refused(TAVLOBoard_SetChannelName(5, TAVLOBOARD_DIGITAL, 9, "pump"), TAVLOBOARD_E_REFUSED,
            "no digital channel 9: the board has digital channels 1..8");
    // "1-2" reads as a range, and ChannelOf takes only one name, so a number or list is an
    // argument fault, not a syntax fault.
    refused(TAVLOBoard_ChannelOf(TAVLOBOARD_ANALOG, "1-2", &channel), TAVLOBOARD_E_ARGUMENT,
            "a channel number or list, not a channel's name");
    refused(TAVLOBoard_ChannelOf(TAVLOBOARD_POWER, "4", &channel), TAVLOBOARD_E_ARGUMENT,
            "a channel number or list, not a channel's name");
    refused(TAVLOBoard_ChannelOf(TAVLOBOARD_ANALOG, "pump", &channel), TAVLOBOARD_E_SYNTAX,
            "no analog channel is named \"pump\": the names are \"heater bias\"");
    // A name that starts with a digit is refused as syntax.
    EXPECT_EQ(TAVLOBoard_SetChannelName(5, TAVLOBOARD_ANALOG, 1, "7up"), TAVLOBOARD_E_SYNTAX);
    EXPECT_EQ(TAVLOBoard_ChannelOf(3, "x", &channel), TAVLOBOARD_E_ARGUMENT);
    EXPECT_EQ(TAVLOBoard_ChannelOf(TAVLOBOARD_ANALOG, nullptr, &channel), TAVLOBOARD_E_ARGUMENT);
    // A null buffer is refused even with size 0, unlike ErrorText, which reads null and 0 as a
    // request for the length.
    EXPECT_EQ(TAVLOBoard_ChannelName(TAVLOBOARD_ANALOG, 0, nullptr, 0), TAVLOBOARD_E_ARGUMENT);
    EXPECT_EQ(TAVLOBoard_SetChannelName(5, TAVLOBOARD_ANALOG, 1, nullptr), TAVLOBOARD_E_ARGUMENT);
}

}  // namespace
