// Sets and setpoint reads: the exact bytes on the wire, the stop flags, the
// channel range and the rounding and saturation of the counts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bus.h"
#include "korvan_double.h"
#include "tavlo.h"

using dbl::Call;

namespace {

class DriverWire : public ::testing::Test {
protected:
    // Clears the recorded calls and any queued results, so nothing recorded or scripted by an
    // earlier test reaches this one.
    void SetUp() override { dbl::Reset(); }
};

// One set call and the single write it must produce; the case text goes to SCOPED_TRACE so a
// failure names its row.
struct SetCase {
    const char *what;
    std::function<int32_t()> call;
    std::vector<uint8_t> bytes;  // the one write, ending with a stop
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST_F(DriverWire, EverySetIsOneThreeByteWriteWithStop) {
    // Each expected write is the command byte, then the count's low byte, then its high byte:
    // 1.234 V on channel 0 gives count 123, written 0x7B 0x00, and -0.125 V gives -13, written
    // 0xF3 0xFF. NaN and -inf land on -32767 like -400 V, and +inf on 32767. State rows carry 0xFF
    // for any nonzero value, then the channel. Digital rows carry a value byte and a mask byte,
    // both the channel's bit, so the mask is empty for channels 9 and 40 but bit 0 again for 32
    // and bit 7 for 39.
    const SetCase cases[] = {
        {"analog ch0 1.234 V", [] { return TAVLO_SetAnalogVolt(0, 1.234); }, {0x09, 0x7B, 0x00}},
        {"analog ch7", [] { return TAVLO_SetAnalogVolt(7, 1.234); }, {0x10, 0x7B, 0x00}},
        {"half rounds up", [] { return TAVLO_SetAnalogVolt(0, 0.125); }, {0x09, 0x0D, 0x00}},
        {"negative half rounds down", [] { return TAVLO_SetAnalogVolt(0, -0.125); }, {0x09, 0xF3, 0xFF}},
        {"saturates high", [] { return TAVLO_SetAnalogVolt(0, 400.0); }, {0x09, 0xFF, 0x7F}},
        {"saturates low, never 0x8000", [] { return TAVLO_SetAnalogVolt(0, -400.0); }, {0x09, 0x01, 0x80}},
        {"NaN", [] { return TAVLO_SetAnalogVolt(0, kNaN); }, {0x09, 0x01, 0x80}},
        {"+inf", [] { return TAVLO_SetAnalogVolt(0, kInf); }, {0x09, 0xFF, 0x7F}},
        {"-inf", [] { return TAVLO_SetAnalogVolt(0, -kInf); }, {0x09, 0x01, 0x80}},
        {"exactly -327.67 V", [] { return TAVLO_SetAnalogVolt(0, -327.67); }, {0x09, 0x01, 0x80}},
        {"min analog ch1 -10 V", [] { return TAVLO_SetMinAnalogVolt(1, -10.0); }, {0x12, 0x18, 0xFC}},
        {"max analog ch7 10 V", [] { return TAVLO_SetMaxAnalogVolt(7, 10.0); }, {0x20, 0xE8, 0x03}},
        {"power volt ch3 12 V", [] { return TAVLO_SetPowerVolt(3, 12.0); }, {0x25, 0xB0, 0x04}},
        {"min power ch0", [] { return TAVLO_SetMinPowerVolt(0, 0.01); }, {0x26, 0x01, 0x00}},
        {"max power ch3 30 V", [] { return TAVLO_SetMaxPowerVolt(3, 30.0); }, {0x2D, 0xB8, 0x0B}},
        {"power current ch2 0.5 A", [] { return TAVLO_SetPowerCurr(2, 0.5); }, {0x30, 0xF4, 0x01}},
        {"power current 12.6 mA", [] { return TAVLO_SetPowerCurr(0, 0.0126); }, {0x2E, 0x0D, 0x00}},
        {"current saturates at 32.767 A", [] { return TAVLO_SetPowerCurr(1, 40.0); }, {0x2F, 0xFF, 0x7F}},
        {"max current ch3 3 A", [] { return TAVLO_SetMaxPowerCurr(3, 3.0); }, {0x35, 0xB8, 0x0B}},
        {"analog state ch2, on value 5", [] { return TAVLO_SetAnalogState(2, 5); }, {0x21, 0xFF, 0x02}},
        {"analog state off", [] { return TAVLO_SetAnalogState(0, 0); }, {0x21, 0x00, 0x00}},
        {"analog state on -1", [] { return TAVLO_SetAnalogState(7, -1); }, {0x21, 0xFF, 0x07}},
        {"power state ch1 off", [] { return TAVLO_SetPowerState(1, 0); }, {0x36, 0x00, 0x01}},
        {"power state ch200 unchecked", [] { return TAVLO_SetPowerState(200, 1); }, {0x36, 0xFF, 0xC8}},
        {"digital ch3 on", [] { return TAVLO_SetDigitalState(3, 1); }, {0x37, 0x08, 0x08}},
        {"digital ch3 off", [] { return TAVLO_SetDigitalState(3, 0); }, {0x37, 0x00, 0x08}},
        {"digital ch0 on", [] { return TAVLO_SetDigitalState(0, 1); }, {0x37, 0x01, 0x01}},
        {"digital ch7 on", [] { return TAVLO_SetDigitalState(7, 2); }, {0x37, 0x80, 0x80}},
        {"digital ch9: empty mask", [] { return TAVLO_SetDigitalState(9, 1); }, {0x37, 0x00, 0x00}},
        {"digital ch32 wraps to bit 0", [] { return TAVLO_SetDigitalState(32, 1); }, {0x37, 0x01, 0x01}},
        {"digital ch39 wraps to bit 7", [] { return TAVLO_SetDigitalState(39, 1); }, {0x37, 0x80, 0x80}},
        {"digital ch40 empty again", [] { return TAVLO_SetDigitalState(40, 1); }, {0x37, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per row, since all rows share one test: the call list must hold only this row's
        // write.
        dbl::Reset();
        EXPECT_EQ(c.call(), 0);
        // Stop 1 marks the write as ending with a stop, and nothing else may be recorded: a set
        // never reads back.
        EXPECT_EQ(dbl::Calls(), (std::vector<Call>{dbl::Send(c.bytes, 1)}));
    }
}

TEST_F(DriverWire, SetReturnsTheAdapterStatusUnchanged) {
    // Statuses of both signs; each set consumes exactly one queued send result.
    for (int32_t status : {3, 7, -5, 999}) {
        dbl::Reset();
        dbl::OnSend({status, {}});
        EXPECT_EQ(TAVLO_SetPowerVolt(0, 1.0), status);
        dbl::OnSend({status, {}});
        EXPECT_EQ(TAVLO_SetDigitalState(0, 1), status);
        // Two calls for two sets: a nonzero status still produces exactly one write per set.
        EXPECT_EQ(dbl::Calls().size(), 2u);
    }
}

// Every setpoint function with its first channel out of range.
struct RangeCase {
    const char *name;
    std::function<int32_t(uint8_t)> call;
    // The lowest channel the function must refuse; the channel below it must be accepted.
    uint8_t first_bad;
};

TEST_F(DriverWire, ChannelOutOfRangeIs1000WithoutBusTraffic) {
    // A sentinel that a get must leave untouched when it refuses the channel.
    double value = 42.0;
    const RangeCase cases[] = {
        {"SetAnalogVolt", [](uint8_t c) { return TAVLO_SetAnalogVolt(c, 1); }, 8},
        {"GetAnalogVolt", [&](uint8_t c) { return TAVLO_GetAnalogVolt(c, &value); }, 8},
        {"SetMinAnalogVolt", [](uint8_t c) { return TAVLO_SetMinAnalogVolt(c, 1); }, 8},
        {"GetMinAnalogVolt", [&](uint8_t c) { return TAVLO_GetMinAnalogVolt(c, &value); }, 8},
        {"SetMaxAnalogVolt", [](uint8_t c) { return TAVLO_SetMaxAnalogVolt(c, 1); }, 8},
        {"GetMaxAnalogVolt", [&](uint8_t c) { return TAVLO_GetMaxAnalogVolt(c, &value); }, 8},
        {"SetPowerVolt", [](uint8_t c) { return TAVLO_SetPowerVolt(c, 1); }, 4},
        {"GetPowerVolt", [&](uint8_t c) { return TAVLO_GetPowerVolt(c, &value); }, 4},
        {"SetMinPowerVolt", [](uint8_t c) { return TAVLO_SetMinPowerVolt(c, 1); }, 4},
        {"GetMinPowerVolt", [&](uint8_t c) { return TAVLO_GetMinPowerVolt(c, &value); }, 4},
        {"SetMaxPowerVolt", [](uint8_t c) { return TAVLO_SetMaxPowerVolt(c, 1); }, 4},
        {"GetMaxPowerVolt", [&](uint8_t c) { return TAVLO_GetMaxPowerVolt(c, &value); }, 4},
        {"SetPowerCurr", [](uint8_t c) { return TAVLO_SetPowerCurr(c, 1); }, 4},
        {"GetPowerCurr", [&](uint8_t c) { return TAVLO_GetPowerCurr(c, &value); }, 4},
        {"SetMaxPowerCurr", [](uint8_t c) { return TAVLO_SetMaxPowerCurr(c, 1); }, 4},
        {"GetMaxPowerCurr", [&](uint8_t c) { return TAVLO_GetMaxPowerCurr(c, &value); }, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first bad channel, a middle one and the largest uint8_t; the cast to int keeps the
        // braced list a single type.
        for (int channel : {static_cast<int>(c.first_bad), 200, 255}) {
            dbl::Reset();
            // The refusal with 1000 comes before any adapter call, so a refused get also cannot
            // change value.
            EXPECT_EQ(c.call(static_cast<uint8_t>(channel)), 1000);
            EXPECT_TRUE(dbl::Calls().empty());
            EXPECT_EQ(value, 42.0);
        }
        dbl::Reset();
        // A two-byte reply for the gets; the sets never read it, and the next Reset drops it.
        dbl::OnReceive({0, {0x01, 0x00}});
        // The last valid channel must pass the check and reach the bus, so the refusal is not
        // simply given for every channel.
        EXPECT_EQ(c.call(static_cast<uint8_t>(c.first_bad - 1)), 0);
        EXPECT_FALSE(dbl::Calls().empty());
        // A get on the valid channel has just stored its scaled count in value, so the sentinel is
        // restored for the next function.
        value = 42.0;
    }
}

// A setpoint get, the command byte it must send for its channel, the reply scripted for it and the
// value that reply must scale to.
struct GetCase {
    const char *what;
    std::function<int32_t(double *)> call;
    uint8_t command;
    std::vector<uint8_t> reply;
    double expected;
};

TEST_F(DriverWire, SetpointGetsQueryTheirCommandAndScaleTheCount) {
    // Replies are low byte first and signed: 0xFFFF is -1, giving -0.01 V or -0.001 A, and 0x8000
    // gives -327.68 V, a count that no set writes.
    const GetCase cases[] = {
        {"analog -0.01 V", [](double *v) { return TAVLO_GetAnalogVolt(0, v); }, 0x09, {0xFF, 0xFF}, -0.01},
        {"analog ch7 10 V", [](double *v) { return TAVLO_GetAnalogVolt(7, v); }, 0x10, {0xE8, 0x03}, 10.0},
        {"min analog ch3", [](double *v) { return TAVLO_GetMinAnalogVolt(3, v); }, 0x14, {0x18, 0xFC}, -10.0},
        {"max analog ch0", [](double *v) { return TAVLO_GetMaxAnalogVolt(0, v); }, 0x19, {0x7B, 0x00}, 1.23},
        {"power ch1 -327.68 V", [](double *v) { return TAVLO_GetPowerVolt(1, v); }, 0x23, {0x00, 0x80}, -327.68},
        {"min power ch2", [](double *v) { return TAVLO_GetMinPowerVolt(2, v); }, 0x28, {0xFF, 0x7F}, 327.67},
        {"max power ch3", [](double *v) { return TAVLO_GetMaxPowerVolt(3, v); }, 0x2D, {0xB8, 0x0B}, 30.0},
        {"current 1 A", [](double *v) { return TAVLO_GetPowerCurr(0, v); }, 0x2E, {0xE8, 0x03}, 1.0},
        {"current ch3 -1 mA", [](double *v) { return TAVLO_GetPowerCurr(3, v); }, 0x31, {0xFF, 0xFF}, -0.001},
        {"max current ch1 20 mA", [](double *v) { return TAVLO_GetMaxPowerCurr(1, v); }, 0x33, {0x14, 0x00}, 0.02},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dbl::Reset();
        dbl::OnReceive({0, c.reply});
        // 99.0 matches no expected value, so a get that failed to store its result cannot pass.
        double value = 99.0;
        EXPECT_EQ(c.call(&value), 0);
        EXPECT_DOUBLE_EQ(value, c.expected);
        // The command goes out without a stop (0), then two bytes are read ending with a stop, as
        // the Receive shorthand records stop 1.
        EXPECT_EQ(dbl::Calls(), (std::vector<Call>{dbl::Send({c.command}, 0), dbl::Receive(2)}));
    }
}

TEST(DriverCount, RoundsHalfAwayFromZeroExactlyAndSaturates) {
    struct {
        double product;
        int16_t count;
    } cases[] = {
        {0.49999999999999994, 0},  // +0.5 in doubles would round this up to 1
        {-0.49999999999999994, 0},
        {0.5, 1},
        {-0.5, -1},
        {1.5, 2},
        {2.5, 3},
        {-2.5, -3},
        {32766.4, 32766},
        {32766.5, 32767},
        {32767.0, 32767},
        {1e300, 32767},
        {-32766.5, -32767},
        {-32767.0, -32767},
        {-32768.0, -32767},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tavlo::ToCount(c.product, 1.0), c.count) << c.product;
    }
}

}  // namespace
