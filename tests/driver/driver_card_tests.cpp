// The driver through the real adapter against the simulated TAVLO card: every
// value set is read back as the card stored it. The card decodes commands from
// its own table, so these tests do not compare the encoder with itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "korvan.h"
#include "tavlo.h"

namespace {

// Points the adapter at the simulator through the KORVAN_PORT variable, overwriting any earlier
// value, and opens it. The text after "sim:" carries comma-separated options for the simulated
// card. A failed open prints both the adapter's message and the I/O layer's message.
void OpenSim(const char *settings) {
    ASSERT_EQ(setenv("KORVAN_PORT", settings, 1), 0);
    ASSERT_EQ(KORVAN_Open(), 0) << KORVAN_ErrorMessage() << " / " << KORVAN_IO_ErrorMessage();
}

class DriverCard : public ::testing::Test {
protected:
    // Every fixture test opens the simulator with its default settings before it runs.
    void SetUp() override { OpenSim("sim"); }
};

// The card answers Check only in the slot the adapter was opened on. Moving the adapter one slot
// up makes Check succeed with the flag cleared, and a plain query then fails because nothing
// replies.
TEST_F(DriverCard, CheckFindsTheCardOnlyInItsSlot) {
    uint8_t found = 0;
    EXPECT_EQ(TAVLO_Check(&found), 0);
    EXPECT_EQ(found, 1);
    uint8_t slot = 0;
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), 0);
    ASSERT_EQ(KORVAN_SetSlot(static_cast<uint8_t>(slot + 1), 1, 0), 0);
    // Preset to 1 so that the 0 below proves Check wrote the flag.
    found = 1;
    EXPECT_EQ(TAVLO_Check(&found), 0);
    EXPECT_EQ(found, 0);
    double volts = 0;
    EXPECT_NE(TAVLO_GetAnalogVolt(0, &volts), 0);  // nothing acknowledges in an empty slot
}

// Ties each setter to its getter and to the channel count of its group, so one loop covers every
// setpoint.
struct SetpointPair {
    const char *name;
    int32_t (*set)(uint8_t, double);
    int32_t (*get)(uint8_t, double *);
    uint8_t channels;
    double value;     // within the card's default limits
    double expected;  // as stored: 10 mV or 1 mA resolution
};

TEST_F(DriverCard, EverySetpointIsReadBackOnEveryChannel) {
    const SetpointPair pairs[] = {
        {"AnalogVolt", TAVLO_SetAnalogVolt, TAVLO_GetAnalogVolt, 8, 1.234, 1.23},
        {"MinAnalogVolt", TAVLO_SetMinAnalogVolt, TAVLO_GetMinAnalogVolt, 8, -2.345, -2.35},
        {"MaxAnalogVolt", TAVLO_SetMaxAnalogVolt, TAVLO_GetMaxAnalogVolt, 8, 9.5, 9.5},
        {"PowerVolt", TAVLO_SetPowerVolt, TAVLO_GetPowerVolt, 4, 12.005, 12.01},
        {"MinPowerVolt", TAVLO_SetMinPowerVolt, TAVLO_GetMinPowerVolt, 4, 0.5, 0.5},
        {"MaxPowerVolt", TAVLO_SetMaxPowerVolt, TAVLO_GetMaxPowerVolt, 4, 24.0, 24.0},
        {"PowerCurr", TAVLO_SetPowerCurr, TAVLO_GetPowerCurr, 4, 0.0126, 0.013},
        {"MaxPowerCurr", TAVLO_SetMaxPowerCurr, TAVLO_GetMaxPowerCurr, 4, 2.5, 2.5},
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.name);
        for (uint8_t ch = 0; ch < p.channels; ++ch) {
            ASSERT_EQ(p.set(ch, p.value), 0) << KORVAN_ErrorMessage();
            double back = -99;
            ASSERT_EQ(p.get(ch, &back), 0) << KORVAN_ErrorMessage();
            EXPECT_NEAR(back, p.expected, 1e-9) << "channel " << int(ch);
        }
        double untouched = -99;
        // The first index past the group, 8 for analog and 4 for power, is refused with 1000, and
        // the output keeps its -99 sentinel.
        EXPECT_EQ(p.get(p.channels, &untouched), 1000);
        EXPECT_EQ(untouched, -99);
    }
}

// A setpoint above the channel's maximum is stored as the maximum. 7.5 V against a 5.0 V limit
// reads back 5.0, and 2.0 A against a 1.0 A limit reads back 1.0.
TEST_F(DriverCard, SetpointsStayWithinTheChannelLimits) {
    ASSERT_EQ(TAVLO_SetMaxAnalogVolt(2, 5.0), 0);
    ASSERT_EQ(TAVLO_SetAnalogVolt(2, 7.5), 0);
    double v = 0;
    ASSERT_EQ(TAVLO_GetAnalogVolt(2, &v), 0);
    EXPECT_NEAR(v, 5.0, 1e-9);
    ASSERT_EQ(TAVLO_SetMaxPowerCurr(1, 1.0), 0);
    ASSERT_EQ(TAVLO_SetPowerCurr(1, 2.0), 0);
    ASSERT_EQ(TAVLO_GetPowerCurr(1, &v), 0);
    EXPECT_NEAR(v, 1.0, 1e-9);
}

// Each channel owns one bit of its mask: channel 2 is 0x04 and channel 7 is 0x80, so together they
// give 0x84. Any nonzero state, such as 5, switches a channel on, and 0 switches it off.
TEST_F(DriverCard, StatesAndDigitalMasks) {
    uint8_t mask = 0xFF;
    ASSERT_EQ(TAVLO_GetAnalogState(&mask), 0);
    EXPECT_EQ(mask, 0x00);
    ASSERT_EQ(TAVLO_SetAnalogState(2, 1), 0);
    ASSERT_EQ(TAVLO_SetAnalogState(7, 5), 0);
    ASSERT_EQ(TAVLO_GetAnalogState(&mask), 0);
    EXPECT_EQ(mask, 0x84);
    ASSERT_EQ(TAVLO_SetAnalogState(2, 0), 0);
    ASSERT_EQ(TAVLO_GetAnalogState(&mask), 0);
    EXPECT_EQ(mask, 0x80);

    ASSERT_EQ(TAVLO_SetPowerState(3, 1), 0);
    ASSERT_EQ(TAVLO_GetPowerState(&mask), 0);
    EXPECT_EQ(mask, 0x08);

    // Digital channels 3, 5 and 0 are set and then 3 is cleared, which leaves bits 0 and 5, or
    // 0x21.
    ASSERT_EQ(TAVLO_SetDigitalState(3, 1), 0);
    ASSERT_EQ(TAVLO_SetDigitalState(5, 1), 0);
    ASSERT_EQ(TAVLO_SetDigitalState(0, 1), 0);
    ASSERT_EQ(TAVLO_SetDigitalState(3, 0), 0);
    ASSERT_EQ(TAVLO_SetDigitalState(9, 1), 0);  // empty mask: nothing changes
    ASSERT_EQ(TAVLO_GetDigitalState(&mask), 0);
    EXPECT_EQ(mask, 0x21);
}

// The default simulator reports eight analog channels over ±10 V, four power channels up to 30 V
// and 3 A, and eight digital channels. Its housekeeping rails sit near 5 V and 3.3 V.
TEST_F(DriverCard, IdentityCapabilitiesAndHousekeeping) {
    char id[TAVLO_PROD_ID_SIZE], date[TAVLO_FW_DATE_SIZE];
    uint32_t number = 0;
    uint16_t version = 0;
    ASSERT_EQ(TAVLO_Prod_ID(id), 0);
    EXPECT_NE(std::string(id).find("TAVLO"), std::string::npos);
    ASSERT_EQ(TAVLO_FW_Date(date), 0);
    EXPECT_GT(std::string(date).size(), 0u);
    ASSERT_EQ(TAVLO_Prod_No(&number), 0);
    EXPECT_NE(number, 0u);
    ASSERT_EQ(TAVLO_FW_Ver(&version), 0);
    // The high byte of the firmware version is the major number.
    EXPECT_GE(version >> 8, 1);

    uint8_t count = 0;
    double min = 0, max = 0, amps = 0;
    ASSERT_EQ(TAVLO_GetAnalogCapability(&count, &min, &max), 0);
    EXPECT_EQ(count, 8);
    EXPECT_DOUBLE_EQ(min, -10.0);
    EXPECT_DOUBLE_EQ(max, 10.0);
    ASSERT_EQ(TAVLO_GetPowerCapability(&count, &min, &max, &amps), 0);
    EXPECT_EQ(count, 4);
    EXPECT_DOUBLE_EQ(min, 0.0);
    EXPECT_DOUBLE_EQ(max, 30.0);
    EXPECT_DOUBLE_EQ(amps, 3.0);
    ASSERT_EQ(TAVLO_GetDigitalCapability(&count), 0);
    EXPECT_EQ(count, 8);

    float v5 = 0, v3 = 0, kelvin = 0;
    ASSERT_EQ(TAVLO_Get5V(&v5), 0);
    ASSERT_EQ(TAVLO_Get3V(&v3), 0);
    ASSERT_EQ(TAVLO_GetTemp(&kelvin), 0);
    EXPECT_NEAR(v5, 5.0, 0.25);
    EXPECT_NEAR(v3, 3.3, 0.2);
    // Temperature is in kelvin, and the bounds are 0 °C and 100 °C.
    EXPECT_GT(kelvin, 273.15f);
    EXPECT_LT(kelvin, 373.15f);
}

TEST(DriverCardSettings, CountsAboveTheLimitsAndMissingReadings) {
    // Counts above eight analog, four power and eight digital channels come back clamped to those
    // limits. The na= options make the card report no reading, which the driver returns as -1.0,
    // while the 3 V rail still reads normally.
    OpenSim("sim:analog=9,power=5,digital=255,na=5v,na=temp");
    uint8_t count = 0;
    double min = 0, max = 0, amps = 0;
    ASSERT_EQ(TAVLO_GetAnalogCapability(&count, &min, &max), 0);
    EXPECT_EQ(count, 8);
    ASSERT_EQ(TAVLO_GetPowerCapability(&count, &min, &max, &amps), 0);
    EXPECT_EQ(count, 4);
    ASSERT_EQ(TAVLO_GetDigitalCapability(&count), 0);
    EXPECT_EQ(count, 8);
    float v5 = 0, v3 = 0, kelvin = 0;
    ASSERT_EQ(TAVLO_Get5V(&v5), 0);
    ASSERT_EQ(TAVLO_Get3V(&v3), 0);
    ASSERT_EQ(TAVLO_GetTemp(&kelvin), 0);
    EXPECT_EQ(v5, -1.0f);
    EXPECT_GT(v3, 0.0f);
    EXPECT_EQ(kelvin, -1.0f);
}

TEST(DriverCardSettings, UptimeStartsWhereToldAndAdvances) {
    // The freeze option holds the uptime at its start value, so the reading can be compared
    // exactly.
    OpenSim("sim:freeze,uptime=16.5");
    double t = 0;
    ASSERT_EQ(TAVLO_GetUptime(&t), 0);
    EXPECT_EQ(t, 16.5);

    // Reopened without freeze, the uptime runs with wall time. After a 30 ms sleep the second
    // reading is more than 0.02 s later, and the 5 s bound only catches a jump.
    OpenSim("sim:uptime=100");
    double first = 0, second = 0;
    ASSERT_EQ(TAVLO_GetUptime(&first), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(TAVLO_GetUptime(&second), 0);
    EXPECT_GE(first, 100.0);
    EXPECT_GT(second, first + 0.02);
    EXPECT_LT(second, first + 5.0);
}

TEST(DriverCardSettings, AFailingCommandLeavesTheOutputAndReportsNoAcknowledge) {
    // The simulator withholds the acknowledge for command 0x07, which is the command TAVLO_Get3V
    // sends.
    OpenSim("sim:fail=cmd:0x07");
    float v3 = 42.0f, v5 = 0;
    EXPECT_EQ(TAVLO_Get3V(&v3), KORVAN_E_NO_ACK);
    // The output keeps its preset 42, and the failure leaves a non-empty message behind.
    EXPECT_EQ(v3, 42.0f);
    EXPECT_NE(std::string(KORVAN_ErrorMessage()), "");
    EXPECT_EQ(TAVLO_Get5V(&v5), 0);  // the next exchange works again
}

}  // namespace
