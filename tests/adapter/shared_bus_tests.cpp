// The shared simulated bus across processes: one card state for every
// process that opens the bus, card settings that must agree, a foreign
// segment refused, power-cycle and remove, several cards, and exchanges that
// stay whole under contention and when a process is killed in the middle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvan.h"
#include "korvan_calls.h"
#include "korvan_simctl.h"
#include "sim/shared_bus.h"
#include "unique_bus.h"

namespace {

using namespace korvan_test;
using korvan::sim::RemoveSharedBus;
using korvan::sim::ResetSharedBus;
using korvan::sim::SetSharedBus;
using korvan::sim::SharedBusName;

// Runs body in a child process and returns its exit status (-1: killed).
int in_child(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test has a shared bus of its own, removed at its end.
class SharedBus : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("KORVAN_TRACE"); }
    void TearDown() override {
        unsetenv("KORVAN_PORT");
        unsetenv("KORVAN_TRACE");
    }
    std::string port(const std::string &settings = "") const {
        return "sim:shared=" + name_ + (settings.empty() ? "" : "," + settings);
    }
    const std::string name_ = UniqueBusName("bus");
    const std::string path_ = SegmentFile(name_);
    RemovedAtEnd removed_{name_};
};

TEST_F(SharedBus, OneProcessSetsAnotherReadsBackAPrivateBusStaysFresh) {
    EXPECT_EQ(in_child([&] {
                  if (open_with(port()) != KORVAN_OK) return 1;
                  return send_bytes({0x0A, 0x7B, 0x00}, 1) == KORVAN_OK ? 0 : 2;  // analog 2 = 1.23 V
              }),
              0);
    ASSERT_EQ(open_with(port()), KORVAN_OK) << err() << " / " << io();
    EXPECT_EQ(query(0x0A, 2), (Bytes{0x7B, 0x00}));
    // The segment is a file of this user's alone.
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    ASSERT_EQ(open_with("sim"), KORVAN_OK);
    EXPECT_EQ(query(0x0A, 2), (Bytes{0x00, 0x00}));
    // And the shared card kept its value meanwhile.
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    EXPECT_EQ(query(0x0A, 2), (Bytes{0x7B, 0x00}));
}

TEST_F(SharedBus, OtherCardSettingsAreRefusedEqualOnesOrNoneJoin) {
    ASSERT_EQ(open_with(port("analog=2,id=Lab%2Cbench,slot=5+7")), KORVAN_OK) << err() << " / " << io();
    struct Case {
        const char *settings;
        const char *differs;  // null: joins
    };
    const Case cases[] = {
        {"", nullptr},
        {"analog=0x02", nullptr},                          // compared by value
        {"analog=2,power=4,fail=Send,pull=100", nullptr},  // power=4 is the default the bus holds
        {"id=Lab%2cbench", nullptr},
        {"analog=8", "analog=2"},
        {"slot=5", "slot=5+7"},
        {"slot=7+5", "slot=5+7"},
        {"na=temp", "every reading available (no na=)"},
        {"freeze", "a running clock (no freeze)"},
        {"id=Lab", "id=Lab%2Cbench"},
        {"uptime=3", "uptime=0"},
        {"version=0x0101", "version=0x0100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        int32_t status = open_with(port(c.settings));
        if (!c.differs) {
            EXPECT_EQ(status, KORVAN_OK) << err() << " / " << io();
            continue;
        }
        EXPECT_EQ(status, KORVAN_E_BAD_CONFIG);
        EXPECT_EQ(err(), "KORVAN_Open: shared simulated bus '" + name_ + "' exists with " + c.differs);
        EXPECT_EQ(io(), "simulated SLX bus: " + path_ +
                            " was made with other card settings; open it with the same card settings or none, or "
                            "remove it with 'tavlo sim remove' (same KORVAN_PORT) or delete " +
                            path_);
        uint8_t slot;
        EXPECT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_E_NOT_OPEN);
    }
    // A joiner without settings gets the bus's cards.
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    EXPECT_EQ(query(0x38, 5), (Bytes{0x18, 0xFC, 0xE8, 0x03, 0x02}));
}

TEST_F(SharedBus, ASegmentOfAnotherLayoutIsRefusedWithTheRemedy) {
    for (size_t size : {size_t(100), sizeof(korvan::sim::Segment)}) {
        SCOPED_TRACE(size);
        {
            std::ofstream junk(path_, std::ios::binary | std::ios::trunc);
            junk << std::string(size, 'J');
        }
        EXPECT_EQ(open_with(port()), KORVAN_E_BAD_CONFIG);
        EXPECT_EQ(err(), "KORVAN_Open: " + path_ + " is not a shared simulated bus of this adapter's layout");
        EXPECT_EQ(io(), "simulated SLX bus: " + path_ +
                            " holds something else (made by another version?); remove it with 'tavlo sim remove' "
                            "(same KORVAN_PORT) or delete " +
                            path_);
        std::string message;
        EXPECT_EQ(ResetSharedBus(name_, message), KORVAN_E_BAD_CONFIG);
        EXPECT_EQ(message, path_ +
                               " is not a shared simulated bus of this adapter's layout (simulated SLX bus: " + path_ +
                               " holds something else (made by another version?); remove it with 'tavlo sim "
                               "remove' (same KORVAN_PORT) or delete " +
                               path_ + ")");
        EXPECT_EQ(RemoveSharedBus(name_, message), 0);
        EXPECT_EQ(message, "shared simulated bus '" + name_ + "' removed (" + path_ + ")");
        ASSERT_EQ(open_with(port()), KORVAN_OK) << err() << " / " << io();
        unlink(path_.c_str());
    }
}

TEST_F(SharedBus, ASegmentOfAnotherUserIsNotUsed) {
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    ASSERT_EQ(open_with("sim"), KORVAN_OK);
    if (chown(path_.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "only root can give the file away";
    EXPECT_EQ(open_with(port()), KORVAN_E_ACCESS);
    EXPECT_EQ(err(), "KORVAN_Open: " + path_ + " belongs to another user");
    EXPECT_EQ(io(), "simulated SLX bus: " + path_ + " is owned by uid 12345, not " + std::to_string(geteuid()) +
                        "; delete it (as its owner or root)");
}

TEST_F(SharedBus, ResetRestartsTheCardsRemoveDeletesTheSegment) {
    std::string message;
    EXPECT_EQ(ResetSharedBus(name_, message), KORVAN_E_NO_BUS);
    EXPECT_EQ(message, "no shared simulated bus '" + name_ + "' (simulated SLX bus: " + path_ + " does not exist)");

    ASSERT_EQ(open_with(port("slot=5+7,analog=2,uptime=1000")), KORVAN_OK) << err();
    ASSERT_EQ(send_bytes({0x09, 0x64, 0x00}, 1), KORVAN_OK);
    ASSERT_EQ(KORVAN_SetSlot(7, 1, 0), KORVAN_OK);
    ASSERT_EQ(send_bytes({0x21, 0xFF, 0x00}, 1), KORVAN_OK);  // analog 1 on in slot 7
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    EXPECT_EQ(ResetSharedBus(name_, message), 0);
    EXPECT_EQ(message, "shared simulated bus '" + name_ + "' power-cycled: 2 cards restarted");
    // This process's open port sees the restarted cards at once.
    EXPECT_EQ(query(0x21, 1), (Bytes{0x00}));
    Bytes up = query(0x05, 6);
    EXPECT_EQ(up[0] | up[1] << 8, 1000);  // counting from uptime= again
    ASSERT_EQ(KORVAN_SetSlot(5, 1, 0), KORVAN_OK);
    EXPECT_EQ(query(0x09, 2), (Bytes{0x00, 0x00}));
    EXPECT_EQ(query(0x38, 5), (Bytes{0x18, 0xFC, 0xE8, 0x03, 0x02}));  // settings kept

    EXPECT_EQ(RemoveSharedBus(name_, message), 0);
    EXPECT_EQ(message, "shared simulated bus '" + name_ + "' removed (" + path_ + ")");
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    EXPECT_EQ(RemoveSharedBus(name_, message), 0);
    EXPECT_EQ(message, "no shared simulated bus '" + name_ + "' (" + path_ + "): nothing to remove");
    EXPECT_EQ(RemoveSharedBus("../etc", message), KORVAN_E_BAD_ARGUMENT);
    EXPECT_EQ(message, "'../etc' is not a shared bus name");
    // A new open starts afresh.
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    EXPECT_EQ(query(0x09, 2), (Bytes{0x00, 0x00}));
}

TEST_F(SharedBus, TemperatureChangesOnTheRunningBusForEveryProcessAndStays) {
    // temp= at creation, as the card's 0.01 K count: 71.5 degrees Celsius = 34465 = 0x86A1.
    ASSERT_EQ(open_with(port("slot=5+7,temp=71.5")), KORVAN_OK) << err();
    EXPECT_EQ(query(0x08, 2), (Bytes{0xA1, 0x86}));
    ASSERT_EQ(send_bytes({0x09, 0x64, 0x00}, 1), KORVAN_OK);  // analog 1 = 1.00 V stays through the change

    std::string message;
    EXPECT_EQ(SetSharedBus(name_, "temp=90", message), 0);
    EXPECT_EQ(message, "shared simulated bus '" + name_ + "': temp=90 on 2 cards");
    // This process's open port reads the new value at once (90 C = 36315 = 0x8DDB), in every slot.
    EXPECT_EQ(query(0x08, 2), (Bytes{0xDB, 0x8D}));
    EXPECT_EQ(query(0x09, 2), (Bytes{0x64, 0x00}));
    ASSERT_EQ(KORVAN_SetSlot(7, 1, 0), KORVAN_OK);
    EXPECT_EQ(query(0x08, 2), (Bytes{0xDB, 0x8D}));
    // Another process too; it joins with the new value, not with the old one.
    EXPECT_EQ(in_child([&] {
                  if (open_with(port("temp=90")) != KORVAN_OK) return 1;
                  return query(0x08, 2) == Bytes{0xDB, 0x8D} ? 0 : 2;
              }),
              0);
    EXPECT_EQ(open_with(port("temp=71.5")), KORVAN_E_BAD_CONFIG);
    EXPECT_EQ(err(), "KORVAN_Open: shared simulated bus '" + name_ + "' exists with temp=90");
    // A power cycle keeps it; below zero works to the hundredth.
    ASSERT_EQ(ResetSharedBus(name_, message), 0);
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    EXPECT_EQ(query(0x08, 2), (Bytes{0xDB, 0x8D}));
    EXPECT_EQ(SetSharedBus(name_, "temp=-0.15", message), 0);
    EXPECT_EQ(query(0x08, 2), (Bytes{0xA4, 0x6A}));  // 27300

    // Only the temperature changes while the cards run; bad values and unknown buses are refused.
    EXPECT_EQ(SetSharedBus(name_, "temp=30,analog=2", message), KORVAN_E_BAD_ARGUMENT);
    EXPECT_EQ(message, "'analog=2' cannot change on a running bus: only temp=CELSIUS can");
    EXPECT_EQ(SetSharedBus(name_, "temp=383", message), KORVAN_E_BAD_CONFIG);
    EXPECT_EQ(message,
              "bad KORVAN_PORT setting 'temp=383' (simulated SLX bus: setting 'temp=383': temp must be degrees "
              "Celsius, -273.15..382)");
    EXPECT_EQ(SetSharedBus(name_ + "x", "temp=30", message), KORVAN_E_NO_BUS);
    EXPECT_EQ(query(0x08, 2), (Bytes{0xA4, 0x6A}));
}

TEST_F(SharedBus, TheCardClockRunsFromTheBussCreation) {
    ASSERT_EQ(open_with(port("uptime=99.8")), KORVAN_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(in_child([&] {
                  if (open_with(port()) != KORVAN_OK) return 1;
                  Bytes up(6);
                  if (query(0x05, up) != KORVAN_OK) return 2;
                  return up[0] | up[1] << 8;  // whole seconds: 99 on a card started now
              }),
              100);
}

TEST_F(SharedBus, EachProcessKeepsItsOwnSlotAndItsOwnFaults) {
    ASSERT_EQ(open_with(port("slot=5+7,fail=cmd:0x0A")), KORVAN_OK) << err();
    ASSERT_EQ(KORVAN_SetSlot(7, 1, 0), KORVAN_OK);
    EXPECT_EQ(in_child([&] {
                  if (open_with(port()) != KORVAN_OK) return 1;
                  uint8_t slot = 0;
                  if (KORVAN_GetSlot(&slot, 1, 0) != KORVAN_OK || slot != 5) return 2;
                  // No fail= here: this process's set of command 0x0A goes through.
                  if (send_bytes({0x0A, 0x11, 0x00}, 1) != KORVAN_OK) return 3;
                  if (KORVAN_SetSlot(7, 1, 0) != KORVAN_OK) return 4;
                  return send_bytes({0x0A, 0x22, 0x00}, 1) == KORVAN_OK ? 0 : 5;
              }),
              0);
    uint8_t slot = 0;
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 7);
    EXPECT_EQ(query(0x0B, 2), (Bytes{0x00, 0x00}));
    Bytes r(2);
    EXPECT_EQ(query(0x0A, r), KORVAN_E_NO_ACK);  // this process's fault
    EXPECT_EQ(io(), "simulated fault (fail=cmd:0x0A)");
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    ASSERT_EQ(KORVAN_SetSlot(7, 1, 0), KORVAN_OK);
    EXPECT_EQ(query(0x0A, 2), (Bytes{0x22, 0x00}));
    ASSERT_EQ(KORVAN_SetSlot(5, 1, 0), KORVAN_OK);
    EXPECT_EQ(query(0x0A, 2), (Bytes{0x11, 0x00}));
}

TEST_F(SharedBus, APullIsThisProcesssOwnAndTheCardComesBackAsItIs) {
    // Exchanges 1-2 reach the card, 3-4 find it gone, from 5 on it is back.
    ASSERT_EQ(open_with(port("pull=2:2")), KORVAN_OK) << err();
    uint8_t found = 0;
    ASSERT_EQ(send_bytes({0x09, 0x64, 0x00}, 1), KORVAN_OK);  // 1
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);            // 2
    EXPECT_EQ(found, 1);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);  // 3
    EXPECT_EQ(found, 0);
    EXPECT_EQ(in_child([&] {
                  if (open_with(port()) != KORVAN_OK) return 1;
                  uint8_t seen = 0;
                  if (KORVAN_Check(1, &seen) != KORVAN_OK || seen != 1) return 2;
                  return send_bytes({0x0A, 0x32, 0x00}, 1) == KORVAN_OK ? 0 : 3;
              }),
              0);
    Bytes r(2);
    EXPECT_EQ(query(0x09, r), KORVAN_E_NO_ACK);  // 4
    EXPECT_EQ(io(), "simulated SLX bus: slot 05h is empty (card pulled)");
    EXPECT_EQ(query(0x09, 2), (Bytes{0x64, 0x00}));  // 5: back, not restarted
    EXPECT_EQ(query(0x0A, 2), (Bytes{0x32, 0x00}));
}

TEST_F(SharedBus, TheTraceNamesTheBus) {
    const std::string trace = ::testing::TempDir() + "korvan_shared_trace_" + std::to_string(getpid()) + ".log";
    std::remove(trace.c_str());
    setenv("KORVAN_TRACE", trace.c_str(), 1);
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    uint8_t found = 0;
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    std::ifstream in(trace);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.substr(27), "bus=" + name_ + " slot=05h dev=1 probe found=1 stop status=0 ok");
    std::remove(trace.c_str());
}

TEST(SharedBusSettings, SeveralCardsEachWithItsOwnState) {
    ASSERT_EQ(open_with("sim:slot=0x10+3+200"), KORVAN_OK) << err();
    uint8_t slot = 0, found = 0;
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 0x10);  // the first one listed
    for (uint8_t s : {uint8_t(0x10), uint8_t(3), uint8_t(200)}) {
        ASSERT_EQ(KORVAN_SetSlot(s, 1, 0), KORVAN_OK);
        ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
        EXPECT_EQ(found, 1);
        ASSERT_EQ(send_bytes({0x09, s, 0x00}, 1), KORVAN_OK);
    }
    for (uint8_t s : {uint8_t(0x10), uint8_t(3), uint8_t(200)}) {
        ASSERT_EQ(KORVAN_SetSlot(s, 1, 0), KORVAN_OK);
        EXPECT_EQ(query(0x09, 2), (Bytes{s, 0x00}));
    }
    ASSERT_EQ(KORVAN_SetSlot(4, 1, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 0);

    for (const char *bad : {"slot=5+5", "slot=5+", "slot=5+256", "slot=+5", "slot=none+5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(open_with(std::string("sim:") + bad), KORVAN_E_BAD_CONFIG);
        EXPECT_EQ(err(), std::string("KORVAN_Open: bad KORVAN_PORT setting '") + bad + "'");
        EXPECT_EQ(io(), std::string("simulated SLX bus: setting '") + bad + "': " +
                            (bad == std::string("slot=5+5") ? "slot lists a slot twice"
                                                            : "slot must be 0..255 (decimal or 0x..) or none"));
    }
    for (const char *bad : {"shared=", "shared=a.b", "shared=../x", "shared=123456789012345678901234567890123"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(open_with(std::string("sim:") + bad), KORVAN_E_BAD_CONFIG);
        EXPECT_EQ(io(), std::string("simulated SLX bus: setting '") + bad +
                            "': shared takes a bus name of 1 to 32 letters, digits, - and _");
    }
    unsetenv("KORVAN_PORT");
}

TEST(SharedBusSettings, WhichBusAPortTextNames) {
    struct Case {
        const char *text;
        const char *name;  // null: not a shared bus
    };
    const Case cases[] = {
        {nullptr, "default"},
        {"", "default"},
        {"sim:shared", "default"},
        {"sim:shared=lab-2_b", "lab-2_b"},
        {"sim:analog=2,shared=x,freeze", "x"},
        {"sim", nullptr},
        {"sim:analog=2", nullptr},
        {"sim:shared=", nullptr},
        {"sim:shared=a/b", nullptr},
        {"simshared", nullptr},
        {"/dev/i2c-1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::optional<std::string> name = SharedBusName(c.text);
        if (c.name)
            EXPECT_EQ(name, std::optional<std::string>(c.name));
        else
            EXPECT_FALSE(name.has_value()) << *name;
    }
    EXPECT_EQ(korvan::sim::segment_path("lab"), "/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-lab");
}

// ---- concurrency ---------------------------------------------------------------

// Processes hammer one card, each on its own analog channel: every read-back
// is the value that process set last, never a mix.
TEST_F(SharedBus, ProcessesHammeringOneCardNeverSeeATornValue) {
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    constexpr int kProcesses = 3, kRounds = 3000;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            if (open_with(port()) != KORVAN_OK) _exit(1);
            uint8_t channel = uint8_t(0x09 + p);
            for (int i = 0; i < kRounds; ++i) {
                // Both bytes vary, in step: a torn value would show.
                auto b = uint8_t((i * 7 + p) % 3 + 1);
                int16_t v = int16_t(i % 2 ? b * 0x0101 : -(b * 0x0101));
                if (send_bytes({channel, uint8_t(v), uint8_t(uint16_t(v) >> 8)}, 1) != KORVAN_OK) _exit(2);
                Bytes r(2);
                if (query(channel, r) != KORVAN_OK) _exit(3);
                int16_t back = int16_t(r[0] | r[1] << 8);
                if (back != std::max<int16_t>(-1000, std::min<int16_t>(1000, v))) _exit(4);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// A process killed while it loops on exchanges, again and again: the others
// go on, and the card is whole (an output never outside the limit it is
// clamped to in the same exchange that moves the limit).
TEST_F(SharedBus, AProcessKilledMidExchangeNeverBlocksTheOthers) {
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    std::mt19937 random(12345);
    int progressed = 0;  // rounds in which the child was in its loop when killed
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(send_bytes({0x0B, 0x00, 0x00}, 1), KORVAN_OK);
        pid_t pid = fork();
        if (pid == 0) {
            if (open_with(port()) != KORVAN_OK) _exit(1);
            for (uint16_t i = 1;; ++i) {
                send_bytes({0x09, 0x20, 0x03}, 1);                                                  // analog 1 = 8.00 V
                send_bytes({0x19, uint8_t(i % 2 ? 0xF4 : 0xE8), uint8_t(i % 2 ? 0x01 : 0x03)}, 1);  // max 5 / 10 V
                send_bytes({0x0B, uint8_t(i % 100 + 1), 0x00}, 1);  // analog 3: progress
            }
        }
        // Once the child is in its loop, a random moment later.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (query(0x0B, 2)[0] == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // A blocked lock would hang here: the alarm ends the test instead.
        alarm(10);
        Bytes volt = query(0x09, 2), max = query(0x19, 2), progress = query(0x0B, 2);
        alarm(0);
        progressed += progress[0] != 0;
        int16_t v = int16_t(volt[0] | volt[1] << 8), m = int16_t(max[0] | max[1] << 8);
        EXPECT_LE(v, m) << "round " << round;
        EXPECT_TRUE(m == 500 || m == 1000) << m;
    }
    EXPECT_EQ(progressed, 30);
}

// The worst moment for a death, made on purpose: a process dies holding the
// lock with the card half changed. The next exchange takes the lock over and
// finds the card as it was before.
TEST_F(SharedBus, ADeathInsideTheLockLeavesTheCardAsBefore) {
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    ASSERT_EQ(send_bytes({0x09, 0x2C, 0x01}, 1), KORVAN_OK);  // 3.00 V
    EXPECT_EQ(in_child([&] {
                  korvan::sim::SimSettings s;
                  korvan::Outcome why;
                  auto bus = korvan::sim::Backplane::attach_shared(name_, s, why);
                  if (!bus) return 1;
                  korvan::sim::Card card(s.card);
                  bool acknowledged = false;
                  bus->exchange(
                      5, card,
                      [](korvan::sim::Card &c) {
                          const uint8_t set[] = {0x09, 0x58, 0x02};  // 6.00 V, never committed
                          c.write(set, 3);
                          _exit(0);
                          return true;
                      },
                      acknowledged);
                  return 2;
              }),
              0);
    alarm(10);
    EXPECT_EQ(query(0x09, 2), (Bytes{0x2C, 0x01}));
    ASSERT_EQ(send_bytes({0x09, 0x64, 0x00}, 1), KORVAN_OK);
    EXPECT_EQ(query(0x09, 2), (Bytes{0x64, 0x00}));
    alarm(0);
}

}  // namespace
