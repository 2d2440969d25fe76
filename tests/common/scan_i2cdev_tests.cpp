// The scan rule and the slot choice on the i2c-dev port, over the fake
// kernel: a bus without a slot mapping, a slot table with an empty slot and
// a slot with another device, a slot-switch register.
#include "fake_bus.h"
#include "tavlo_common/board.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tc = tavlo::common;

namespace {

using Slots = std::vector<uint8_t>;

class ScanI2cDev : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVLO_SLOT");
        fake::install();
    }
    void TearDown() override { fake::uninstall(); }

    // The slot the tools choose with no slot given.
    static uint8_t chosen() { return tc::choose_slot(std::nullopt); }
};

TEST_F(ScanI2cDev, DefaultMappingHasOneSlot) {
    fake::add_card(fake::add_bus("/dev/i2c-0"), 0x40);
    tc::open_adapter("/dev/i2c-0");
    EXPECT_EQ(tc::scan_slots(), Slots{0});
    EXPECT_EQ(chosen(), 0);
    EXPECT_TRUE(tc::board_present(0));
    EXPECT_FALSE(tc::board_present(6));  // outside the mapping: no board, no error
    EXPECT_EQ(tc::read_identity(chosen()).firmware_text(), "1.05");
}

TEST_F(ScanI2cDev, SlotTableWithAnEmptySlotAndAnotherDevice) {
    fake::add_card(fake::add_bus("/dev/i2c-3"), 0x40);
    fake::add_bus("/dev/i2c-4");  // slot 4: nothing there
    // Slot 5: a device that takes the probe but refuses the identification
    // query: each scan asks slot 3, then slot 5, so slot 5's are the 2nd and 4th.
    fake::add_card(fake::add_bus("/dev/i2c-5"), 0x40);
    for (uint64_t nth : {2, 4})
        fake::state().faults.push_back(fake::Fault{.err = ENXIO, .command = 0x00, .nth_command = nth});
    tc::open_adapter("i2c:slots=3:i2c-3,4:i2c-4,5:i2c-5");
    EXPECT_EQ(tc::scan_slots(), Slots{3});
    EXPECT_EQ(fake::state().command_transfers[0x00], 2u);  // both devices were asked to identify
    EXPECT_EQ(chosen(), 3);
    EXPECT_EQ(fake::state().command_transfers[0x00], 4u);
    EXPECT_EQ(tc::read_identity(3).product_number, 4711001u);
}

TEST_F(ScanI2cDev, SlotRegisterBus) {
    fake::Bus &bus = fake::add_bus("/dev/i2c-0");
    bus.switch_address = 0x70;
    fake::add_card(bus, 0x40, 7);
    tc::open_adapter("/dev/i2c-0:slotreg=0x70");
    EXPECT_EQ(tc::scan_slots(), Slots{7});
    EXPECT_EQ(chosen(), 7);
    tc::Capabilities caps = tc::read_capabilities(7);
    auto r = tc::apply_settings(7, tc::Kind::Analog, {2}, tc::parse_settings(tc::Kind::Analog, {"volt=1.5"}), caps);
    EXPECT_EQ(r.at(0).value("volt"), 1.5);
}

TEST_F(ScanI2cDev, TwoBoardsAreAmbiguous) {
    fake::Bus &bus = fake::add_bus("/dev/i2c-0");
    bus.switch_address = 0x70;
    fake::add_card(bus, 0x40, 2);
    fake::add_card(fake::state().buses.back(), 0x40, 9);
    tc::open_adapter("/dev/i2c-0:slotreg=0x70");
    EXPECT_EQ(tc::scan_slots(), (Slots{2, 9}));
    try {
        chosen();
        ADD_FAILURE() << "no error";
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::Ambiguous);
        EXPECT_STREQ(e.what(), "boards found in slots 2 and 9; use --slot N to choose one");
    }
}

TEST_F(ScanI2cDev, AnyOtherFailureEndsTheScan) {
    fake::add_card(fake::add_bus("/dev/i2c-0"), 0x40);
    // The identification query meets a stuck bus, not a missing acknowledge.
    fake::state().faults.push_back(fake::Fault{.err = ETIMEDOUT, .command = 0x00});
    tc::open_adapter("/dev/i2c-0");
    try {
        tc::scan_slots();
        ADD_FAILURE() << "no error";
    } catch (const tc::Error &e) {
        ASSERT_EQ(e.fault(), tc::Fault::Call);
        EXPECT_EQ(e.call()->function, "TAVLO_Check");
        EXPECT_EQ(e.call()->status, 7);
        EXPECT_EQ(std::string(e.what()).rfind("TAVLO_Check failed with status 7: ", 0), 0u) << e.what();
    }
}

TEST_F(ScanI2cDev, NoBoardAnywhere) {
    fake::add_bus("/dev/i2c-0");
    tc::open_adapter("/dev/i2c-0");
    EXPECT_EQ(tc::scan_slots(), Slots{});
    try {
        chosen();
        ADD_FAILURE() << "no error";
    } catch (const tc::Error &e) {
        EXPECT_EQ(e.fault(), tc::Fault::NoBoard);
    }
}

}  // namespace
