// The C calls of libTAVLOBoard: statuses, the last error's texts, refusals,
// the safe state's every failure, the scan, the quantities table.
#include "tavlo_board.h"
#include "tavlo_common/quantities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// This is the same two-call pattern: the length first, then a buffer one longer for the
// terminating zero.
std::string error_text() {
    std::string s(TAVLOBoard_ErrorText(nullptr, 0), '\0');
    TAVLOBoard_ErrorText(s.data(), s.size() + 1);
    return s;
}

// The struct starts zeroed, so a failed read gives zero counts, and the failure is reported with
// its text.
TAVLOBoard_Capabilities caps_of(uint8_t slot) {
    TAVLOBoard_Capabilities c{};
    EXPECT_EQ(TAVLOBoard_ReadCapabilities(slot, &c), 0) << error_text();
    return c;
}

TEST(CApi, QuantitiesTable) {
    EXPECT_EQ(TAVLOBoard_QuantityCount(TAVLOBOARD_ANALOG), 4);
    EXPECT_EQ(TAVLOBoard_QuantityCount(TAVLOBOARD_POWER), 6);
    EXPECT_EQ(TAVLOBoard_QuantityCount(TAVLOBOARD_DIGITAL), 1);
    // An unknown kind gives -1 rather than an error status.
    EXPECT_EQ(TAVLOBoard_QuantityCount(3), -1);
    struct Row {
        int32_t kind, index;
        const char *name, *label, *unit;
        int32_t role, steps;
        const char *set_name;
    };
    // Kinds are 0 analog, 1 power and 2 digital. Steps counts units per volt or ampere, and
    // set_name is the adapter call that writes the quantity.
    for (const Row &r :
         {Row{0, 0, "volt", "voltage", "V", TAVLOBOARD_ROLE_SETPOINT, 100, "TAVLO_SetAnalogVolt"},
          Row{0, 3, "on", "on", "", TAVLOBOARD_ROLE_STATE, 1, "TAVLO_SetAnalogState"},
          Row{1, 1, "curr", "current", "A", TAVLOBOARD_ROLE_SETPOINT, 1000, "TAVLO_SetPowerCurr"},
          Row{1, 4, "currmax", "current limit", "A", TAVLOBOARD_ROLE_LIMIT, 1000, "TAVLO_SetMaxPowerCurr"},
          Row{2, 0, "on", "on", "", TAVLOBOARD_ROLE_STATE, 1, "TAVLO_SetDigitalState"}}) {
        TAVLOBoard_Quantity q{};
        ASSERT_EQ(TAVLOBoard_GetQuantity(r.kind, r.index, &q), 0);
        EXPECT_STREQ(q.name, r.name);
        EXPECT_STREQ(q.label, r.label);
        EXPECT_STREQ(q.unit, r.unit);
        EXPECT_EQ(q.role, r.role);
        EXPECT_EQ(q.steps, r.steps);
        EXPECT_STREQ(q.set_name, r.set_name);
    }
    TAVLOBoard_Quantity q{};
    // Digital has only the one quantity, so index 1 is beyond its table. A null out-pointer is
    // refused the same way.
    EXPECT_EQ(TAVLOBoard_GetQuantity(2, 1, &q), TAVLOBOARD_E_ARGUMENT);
    EXPECT_EQ(TAVLOBoard_GetQuantity(0, 0, nullptr), TAVLOBOARD_E_ARGUMENT);
}

// The header's named quantities are the table's entries of those names, every one of them, at the positions the
// tools' own code names them by.
TEST(CApi, NamedQuantities) {
    namespace pos = tavlo::common::position;
    struct Named {
        int32_t kind, index;
        const char *name;
        size_t position;
    };
    const Named named[] = {
        {TAVLOBOARD_ANALOG, TAVLOBOARD_ANALOG_VOLT, "volt", pos::kAnalogVolt},
        {TAVLOBOARD_ANALOG, TAVLOBOARD_ANALOG_MIN, "min", pos::kAnalogMin},
        {TAVLOBOARD_ANALOG, TAVLOBOARD_ANALOG_MAX, "max", pos::kAnalogMax},
        {TAVLOBOARD_ANALOG, TAVLOBOARD_ANALOG_ON, "on", pos::kAnalogOn},
        {TAVLOBOARD_POWER, TAVLOBOARD_POWER_VOLT, "volt", pos::kPowerVolt},
        {TAVLOBOARD_POWER, TAVLOBOARD_POWER_CURR, "curr", pos::kPowerCurr},
        {TAVLOBOARD_POWER, TAVLOBOARD_POWER_MIN, "min", pos::kPowerMin},
        {TAVLOBOARD_POWER, TAVLOBOARD_POWER_MAX, "max", pos::kPowerMax},
        {TAVLOBOARD_POWER, TAVLOBOARD_POWER_CURRMAX, "currmax", pos::kPowerCurrmax},
        {TAVLOBOARD_POWER, TAVLOBOARD_POWER_ON, "on", pos::kPowerOn},
        {TAVLOBOARD_DIGITAL, TAVLOBOARD_DIGITAL_ON, "on", pos::kDigitalOn}};
    // Counting the named entries per kind and matching them with QuantityCount proves that no
    // table entry is left without a header name.
    int32_t per_kind[3] = {};
    for (const Named &n : named) {
        TAVLOBoard_Quantity q{};
        ASSERT_EQ(TAVLOBoard_GetQuantity(n.kind, n.index, &q), 0) << n.name;
        EXPECT_STREQ(q.name, n.name) << "kind " << n.kind << " index " << n.index;
        // The C index and the tools' position must be equal, so one number addresses a quantity in
        // both.
        EXPECT_EQ(size_t(n.index), n.position) << n.name;
        ++per_kind[n.kind];
    }
    for (int32_t kind : {TAVLOBOARD_ANALOG, TAVLOBOARD_POWER, TAVLOBOARD_DIGITAL})
        EXPECT_EQ(per_kind[kind], TAVLOBoard_QuantityCount(kind)) << "kind " << kind;
}

TEST(CApi, VersionIsTheProjects) {
    // The major number sits above the low 8 bits, and the text starts with the same major.
    EXPECT_EQ(TAVLOBoard_Version() >> 8, 1);
    EXPECT_EQ(std::string(TAVLOBoard_VersionText()).rfind("1.", 0), 0u);
}

TEST(CApi, ApplyChecksWithLimitsOfTheSameCallAndRefusesBeforeSending) {
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5"), 0);
    TAVLOBoard_Capabilities caps = caps_of(5);
    EXPECT_EQ(caps.power_count, 4u);
    EXPECT_EQ(caps.power_currmax, 3.0);
    // Max goes up to 20 in the same call that asks 15 V, and that call passes because the check
    // uses the call's own new max.
    TAVLOBoard_Setting widen[] = {{3, 20.0}, {0, 15.0}};  // max, volt
    ASSERT_EQ(TAVLOBoard_Apply(5, &caps, TAVLOBOARD_POWER, 2, widen, 2), 0) << error_text();
    TAVLOBoard_Setting narrow[] = {{0, 6.0}, {3, 5.0}};  // volt 6 against the max 5 of this call
    // The board allows 20 V, but this call's max of 5 is the limit that 6 V is checked against, so
    // it is refused.
    EXPECT_EQ(TAVLOBoard_Apply(5, &caps, TAVLOBOARD_POWER, 2, narrow, 2), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(error_text(), "power channel 2: volt=6.00 V is outside the channel's limits 0.00..5.00 V (min..max)");
    TAVLOBoard_Refusal r{};
    ASSERT_EQ(TAVLOBoard_ErrorRefusal(&r), 0);
    EXPECT_EQ(r.kind, TAVLOBOARD_POWER);
    EXPECT_EQ(r.channel, 2u);
    EXPECT_EQ(r.quantity, 0);
    // hardware 0 marks a refusal on the channel's own min..max, with low and high taken from this
    // call.
    EXPECT_EQ(r.hardware, 0);
    EXPECT_EQ(r.lower, 2);
    EXPECT_EQ(r.upper, 3);
    EXPECT_EQ(r.value, 6.0);
    EXPECT_EQ(r.low, 0.0);
    EXPECT_EQ(r.high, 5.0);
    double v = 0;
    // The max still reads 20, so none of the refused call's settings were sent, not even the max
    // given in it.
    ASSERT_EQ(TAVLOBoard_Read(5, TAVLOBOARD_POWER, 2, 3, &v), 0);
    EXPECT_EQ(v, 20.0);  // nothing of the refused call went out
    TAVLOBoard_Setting hw[] = {{1, 3.5}};
    // 3.5 A is beyond the board's current limit of 3.0 A, the power_currmax from the capabilities,
    // so the refusal is marked as hardware.
    EXPECT_EQ(TAVLOBoard_Apply(5, &caps, TAVLOBOARD_POWER, 1, hw, 1), TAVLOBOARD_E_REFUSED);
    ASSERT_EQ(TAVLOBoard_ErrorRefusal(&r), 0);
    EXPECT_EQ(r.hardware, 1);
    EXPECT_EQ(r.high, 3.0);
    EXPECT_EQ(error_text(), "power channel 1: curr=3.500 A is outside the board's limits 0.000..3.000 A");
    // A success clears the error.
    ASSERT_EQ(TAVLOBoard_Read(5, TAVLOBOARD_POWER, 2, 0, &v), 0);
    // 15 V is still what the first, accepted call wrote.
    EXPECT_EQ(v, 15.0);
    EXPECT_EQ(TAVLOBoard_ErrorStatus(), 0);
    // After a success there is no refusal left to report, so asking for one is an argument error.
    EXPECT_EQ(TAVLOBoard_ErrorRefusal(&r), TAVLOBOARD_E_ARGUMENT);
    TAVLOBoard_Setting twice[] = {{0, 1.0}, {0, 2.0}};
    // The same quantity twice in one call is an argument error, not a choice of the last value.
    EXPECT_EQ(TAVLOBoard_Apply(5, &caps, TAVLOBOARD_POWER, 1, twice, 2), TAVLOBOARD_E_ARGUMENT);
    // A channel beyond power_count is refused with the valid range in the text.
    EXPECT_EQ(TAVLOBoard_Apply(5, &caps, TAVLOBOARD_POWER, 5, hw, 1), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(error_text(), "no power channel 5: the board has power channels 1..4");
}

TEST(CApi, ASlewRateIsCheckedAndNeedsAServer) {
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5"), 0) << error_text();
    // Checked before anything else: a rate beyond sense, a setpoint that does not slew, no such kind or quantity.
    EXPECT_EQ(TAVLOBoard_SetSlew(5, TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_VOLT, 0), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(error_text(), "a slew rate must be above 0 V/s (inf for no limit), not 0");
    EXPECT_EQ(TAVLOBoard_SetSlew(5, TAVLOBOARD_POWER, 1, TAVLOBOARD_POWER_CURR, -1), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(error_text(), "a slew rate must be above 0 A/s (inf for no limit), not -1");
    // A state quantity has no rate, so it is refused. An unknown kind, an unknown quantity index
    // or channel 0 is an argument error instead.
    EXPECT_EQ(TAVLOBoard_SetSlew(5, TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_ON, 1), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(TAVLOBoard_SetSlew(5, 7, 1, 0, 1), TAVLOBOARD_E_ARGUMENT);
    EXPECT_EQ(TAVLOBoard_SetSlew(5, TAVLOBOARD_ANALOG, 1, 9, 1), TAVLOBOARD_E_ARGUMENT);
    EXPECT_EQ(TAVLOBoard_SetSlew(5, TAVLOBOARD_ANALOG, 0, TAVLOBOARD_ANALOG_VOLT, 1), TAVLOBOARD_E_ARGUMENT);
    // On the bus itself nothing would ramp once this program has ended.
    EXPECT_EQ(TAVLOBoard_SetSlew(5, TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_VOLT, 10), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(error_text(), "a slew rate needs tavlo-scpid owning the bus: no server runs to ramp over time");
}

TEST(CApi, SafeStateListsEveryFailedCall) {
    // The simulation fails the first power-state write and the first digital-state write, so power
    // 1 and digital 1 fail while power 2 and analog 1 go off.
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5,power=2,analog=1,digital=1,fail=cmd:0x36@1,fail=cmd:0x37@1"), 0);
    uint32_t off = 99;
    // The result is a nonzero status, and off counts only the outputs actually switched off.
    EXPECT_EQ(TAVLOBoard_SafeState(5, &off), 3);
    EXPECT_EQ(off, 2u);  // power 2, analog 1
    ASSERT_EQ(TAVLOBoard_ErrorCallCount(), 2u);
    TAVLOBoard_Call c{};
    // Failed calls are listed in the order they were made, each with the adapter function, the
    // output and the adapter's message.
    ASSERT_EQ(TAVLOBoard_ErrorCall(0, &c), 0);
    EXPECT_STREQ(c.function, "TAVLO_SetPowerState");
    EXPECT_STREQ(c.what, "power 1");
    EXPECT_STREQ(c.io_message, "simulated fault (fail=cmd:0x36@1)");
    ASSERT_EQ(TAVLOBoard_ErrorCall(1, &c), 0);
    EXPECT_STREQ(c.function, "TAVLO_SetDigitalState");
    EXPECT_STREQ(c.what, "digital 1");
    EXPECT_EQ(TAVLOBoard_ErrorCall(2, &c), TAVLOBOARD_E_ARGUMENT);
    // The text opens with the failure count and the first failure.
    EXPECT_EQ(error_text().rfind("2 calls failed turning off: power 1: TAVLO_SetPowerState failed with status 3: ", 0),
              0u)
        << error_text();
}

TEST(CApi, SlotChoiceAndScan) {
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5+7,fail=cmd:0x00@2"), 0);
    uint8_t slots[256];
    uint32_t n = 0;
    ASSERT_EQ(TAVLOBoard_Scan(slots, &n), 0);
    EXPECT_EQ(std::vector<uint8_t>(slots, slots + n), std::vector<uint8_t>{5});  // 7 took the probe only
    uint8_t slot = 0;
    // With no slot asked for and two candidate boards, the choice is refused as ambiguous, and
    // ErrorSlots copies the candidates, with 7 second.
    EXPECT_EQ(TAVLOBoard_ChooseSlot(nullptr, &slot), TAVLOBOARD_E_AMBIGUOUS);
    EXPECT_EQ(TAVLOBoard_ErrorSlots(slots, 256), 2u);
    EXPECT_EQ(slots[1], 7);
    // A slot can be written in hex.
    EXPECT_EQ(TAVLOBoard_ChooseSlot("0x07", &slot), 0);
    EXPECT_EQ(slot, 7);
    // 300 is beyond a byte, so it is a syntax error with the valid range in the text.
    EXPECT_EQ(TAVLOBoard_ParseSlot("300", &slot), TAVLOBOARD_E_SYNTAX);
    EXPECT_EQ(error_text(), "bad slot \"300\": slots are 0..255");
    uint8_t found = 9;
    // An empty slot is not an error: the call succeeds and reports 0.
    EXPECT_EQ(TAVLOBoard_Present(9, &found), 0);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=none"), 0);
    // With no boards at all the status is NO_BOARD, and the candidate list is empty.
    EXPECT_EQ(TAVLOBoard_ChooseSlot(nullptr, &slot), TAVLOBOARD_E_NO_BOARD);
    EXPECT_EQ(TAVLOBoard_ErrorSlots(slots, 256), 0u);
    // A failed open returns the adapter's own status, not a library one, and the text names
    // KORVAN_Open.
    EXPECT_EQ(TAVLOBoard_Open("usb:1"), 4);
    EXPECT_EQ(error_text().rfind("KORVAN_Open failed with status 4: ", 0), 0u);
}

TEST(CApi, ReadingsAndTheLastErrorIsPerThread) {
    // The open's na=3v option goes with has_3v reading 0 while has_5v stays 1.
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5,na=3v"), 0);
    TAVLOBoard_Identity id{};
    ASSERT_EQ(TAVLOBoard_ReadIdentity(5, &id), 0);
    EXPECT_STREQ(id.firmware_text, "1.05");
    // The firmware text "1.05" packs as 0x0105, the major in the high byte and the minor in the
    // low.
    EXPECT_EQ(id.firmware_version, 0x0105);
    EXPECT_EQ(id.product_number, 4711001u);
    TAVLOBoard_Housekeeping hk{};
    ASSERT_EQ(TAVLOBoard_ReadHousekeeping(5, &hk), 0);
    EXPECT_EQ(hk.has_5v, 1);
    EXPECT_EQ(hk.has_3v, 0);
    EXPECT_EQ(hk.temperature_c, 25.0);
    double values[6];
    // Power has six quantities, so a buffer of 5 is refused. With 6, values fill by quantity
    // index, and index 3, max, reads 30 V.
    EXPECT_EQ(TAVLOBoard_ReadChannel(5, TAVLOBOARD_POWER, 1, values, 5), TAVLOBOARD_E_ARGUMENT);
    ASSERT_EQ(TAVLOBoard_ReadChannel(5, TAVLOBOARD_POWER, 1, values, 6), 0);
    EXPECT_EQ(values[3], 30.0);
    // This thread's failure is not another thread's.
    int32_t other = -1;
    // A new thread starts with no error, and it still sees none after this thread's failure, which
    // stays this thread's alone.
    std::thread([&] { other = TAVLOBoard_ErrorStatus(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(TAVLOBoard_ReadChannel(5, 7, 1, values, 6), TAVLOBOARD_E_ARGUMENT);
    std::thread([&] { other = TAVLOBoard_ErrorStatus(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(TAVLOBoard_ErrorStatus(), TAVLOBOARD_E_ARGUMENT);
}

TEST(CApi, ThreadsShareTheLibraryWithoutALockOfTheirOwn) {
    // The library runs each call alone: threads setting and reading their own channels never see another
    // thread's exchange in the middle of theirs (that shows as a sequence error or a wrong value).
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5"), 0);
    TAVLOBoard_Capabilities caps = caps_of(5);
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (uint32_t channel = 1; channel <= 4; ++channel)
        threads.emplace_back([&, channel] {
            // Each thread owns one channel and one failure slot, so the threads share no writes,
            // and a thread stops at its first failure.
            for (int i = 0; i < 3000 && failures[channel - 1].empty(); ++i) {
                // Each channel's values stay within its own band, channel 1 in 0..0.99 V, channel
                // 2 in 1..1.99 V and so on, so a read that shows another thread's value falls
                // outside the band.
                double volt = (channel - 1) + (i % 100) / 100.0;
                TAVLOBoard_Setting s{TAVLOBOARD_ANALOG_VOLT, volt};
                if (TAVLOBoard_Apply(5, &caps, TAVLOBOARD_ANALOG, channel, &s, 1) != 0) {
                    failures[channel - 1] = "apply: " + error_text();
                    break;
                }
                double got = TAVLOBoard_ReadValue(5, TAVLOBOARD_ANALOG, channel, TAVLOBOARD_ANALOG_VOLT);
                // The tolerance is tiny, so any mixed-up exchange shows up as a wrong value.
                if (std::abs(got - volt) > 1e-9)
                    failures[channel - 1] = "set " + std::to_string(volt) + ", read " + std::to_string(got);
            }
        });
    for (auto &t : threads) t.join();
    for (const std::string &f : failures) EXPECT_EQ(f, "");
}

TEST(CApi, ReadValueIsNanWithTheLastErrorWhenTheReadFails) {
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5"), 0);
    EXPECT_EQ(TAVLOBoard_ReadValue(5, TAVLOBOARD_POWER, 1, TAVLOBOARD_POWER_MAX), 30.0);
    EXPECT_EQ(TAVLOBoard_ErrorStatus(), 0);
    // Index 17 is no power quantity. The result is NaN and not a status, so the status is read
    // separately.
    EXPECT_TRUE(std::isnan(TAVLOBoard_ReadValue(5, TAVLOBOARD_POWER, 1, 17)));
    EXPECT_EQ(TAVLOBoard_ErrorStatus(), TAVLOBOARD_E_ARGUMENT);
    // An empty slot: the adapter's failure, as TAVLOBoard_Read reports it.
    double value = 0;
    // Read and ReadValue fail alike on an empty slot; ReadValue leaves the same status and text as
    // Read did.
    int32_t status = TAVLOBoard_Read(9, TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_VOLT, &value);
    ASSERT_NE(status, 0);
    std::string text = error_text();
    EXPECT_TRUE(std::isnan(TAVLOBoard_ReadValue(9, TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_VOLT)));
    EXPECT_EQ(TAVLOBoard_ErrorStatus(), status);
    EXPECT_EQ(error_text(), text);
}

}  // namespace
