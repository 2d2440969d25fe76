// Runs the driver's card tests (tests/driver/driver_card_tests.cpp, built
// unchanged into this executable) through the i2c-dev port on the fake
// kernel. Those cases select the simulated bus with KORVAN_PORT=sim...; the
// adapter core here is linked without the simulated port (see
// CMakeLists.txt), and this file's make_sim_port takes its place: it builds
// a card from the same settings, puts it behind the fake and opens the
// i2c-dev port on it. I2CDEV_CARD_MAPPING chooses how the slots reach the
// card:
//   slots   - a slot table: the card's slot on /dev/i2c-3, the next slot on
//             the empty /dev/i2c-4 (the channels of a kernel multiplexer);
//   slotreg - one bus /dev/i2c-0 with a slot-switch register at 0x70, the
//             card answering only in its slot.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "korvan.h"
#include "port.h"
#include "sim/sim_settings.h"

namespace {

uint64_t g_ports_made = 0;

bool slot_register_mapping() {
    const char *m = std::getenv("I2CDEV_CARD_MAPPING");
    return m && std::string(m) == "slotreg";
}

// The simulated bus's faults as failures of the fake kernel. Settings that
// have no meaning there refuse the open, so a case that needs them fails
// visibly instead of passing against something else.
bool carry_faults(const korvan::sim::SimSettings &s, korvan::Outcome &why) {
    auto refuse = [&](const std::string &what) {
        why = korvan::fail(KORVAN_E_BAD_CONFIG, what + " has no i2c-dev fake", "test harness");
        return false;
    };
    if (s.pulled) return refuse("pull=");
    if (s.shared || s.slots.size() > 1) return refuse("shared and several cards");
    for (const korvan::sim::FaultRule &r : s.faults) {
        if (!r.by_command) return refuse(r.text);
        fake::state().faults.push_back(fake::Fault{.err = ENXIO, .command = r.command, .nth_command = r.nth});
    }
    return true;
}

}  // namespace

namespace korvan {

std::unique_ptr<Port> make_sim_port(const std::string &settings, Outcome &why) {
    sim::SimSettings s;
    if (!sim::parse_settings(settings, s, why)) return nullptr;
    fake::install();
    if (!carry_faults(s, why)) return nullptr;
    char text[96];
    if (slot_register_mapping()) {
        fake::Bus &bus = fake::add_bus("/dev/i2c-0");
        bus.switch_address = 0x70;
        if (s.has_card()) fake::add_card(bus, 0x40, s.first_slot(), s.card);
        std::snprintf(text, sizeof text, "/dev/i2c-0:slotreg=0x70,slot=%u", unsigned(s.first_slot()));
    } else {
        fake::Bus &bus = fake::add_bus("/dev/i2c-3");
        if (s.has_card()) fake::add_card(bus, 0x40, -1, s.card);
        fake::add_bus("/dev/i2c-4");
        std::snprintf(text, sizeof text, "i2c:slots=%u:i2c-3,%u:i2c-4", unsigned(s.first_slot()),
                      unsigned(uint8_t(s.first_slot() + 1)));
    }
    ++g_ports_made;
    return make_i2cdev_port(text, why);
}

uint16_t sim_version(const std::string &settings) {
    sim::SimSettings s;
    Outcome ignored;
    return sim::parse_settings(settings, s, ignored) ? s.version : 0x0100;
}

}  // namespace korvan

namespace {

// Every case must have gone through the fake kernel.
class ThroughTheFake : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override { before_ = g_ports_made; }
    void OnTestEnd(const ::testing::TestInfo &info) override {
        if (g_ports_made == before_ || fake::state().rdwrs == 0) {
            std::fprintf(stderr, "%s.%s did not run through the i2c-dev port\n", info.test_suite_name(), info.name());
            missed_ = true;
        }
    }
    bool missed_ = false;

private:
    uint64_t before_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    fake::install();
    auto *check = new ThroughTheFake;  // owned by gtest
    ::testing::UnitTest::GetInstance()->listeners().Append(check);
    int status = RUN_ALL_TESTS();
    return check->missed_ ? 1 : status;
}
