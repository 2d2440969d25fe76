// The i2c-dev port through the adapter's calls, on the fake kernel: what it
// asks of the kernel at open, the exact message lists of every exchange,
// errno to status and texts, the slot mappings and the held write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "claim.h"
#include "fake_bus.h"
#include "korvan.h"
#include "korvan_claim.h"
#include "sim/card.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;
using korvan::sim::Card;
using korvan::sim::Quantity;

// Returns the library's last message; the tests compare it whole, and it always starts with the
// name of the call that failed, such as KORVAN_Send or KORVAN_Receive.
std::string err() { return KORVAN_ErrorMessage(); }
// Returns the port's detail text for the same failure: the device path, the system call, and the
// errno name and number with advice, or only the number when the errno has no name of its own.
std::string io() { return KORVAN_IO_ErrorMessage(); }

// KORVAN_Open takes the port from KORVAN_PORT, so every open sets it first. Overwrite flag 1
// replaces the value an earlier open left, and an open while a port is open closes the old buses
// first, as the first test shows.
int32_t open_with(const char *port) {
    setenv("KORVAN_PORT", port, 1);
    return KORVAN_Open();
}

// Always addresses device 1. Stop 1 ends the exchange with this write; stop 0 holds the write for
// a read that follows.
int32_t send_bytes(Bytes b, int32_t stop) { return KORVAN_Send(1, b.data(), int32_t(b.size()), stop); }

// Holds the command byte with stop 0, then the receive with stop 1 sends the byte and the read as
// one list. A failed send returns its own status and skips the read.
int32_t query(uint8_t cmd, Bytes &reply) {
    int32_t st = send_bytes({cmd}, 0);
    return st ? st : KORVAN_Receive(1, reply.data(), int32_t(reply.size()), 1);
}

// The I2C_RDWR calls since the last clear, as "I2C_RDWR /dev/i2c-1: W 0x40 00 | R 0x40 69 96".
Texts transfers() {
    Texts t;
    // rfind at position 0 is a prefix test: only I2C_RDWR records are kept, and open, ioctl, flock
    // and close records are dropped.
    for (const std::string &c : fake::call_texts())
        if (c.rfind("I2C_RDWR", 0) == 0) t.push_back(c);
    return t;
}

// Each test starts with the fake in the seam and a bus /dev/i2c-1 carrying
// a card at the default address 0x40; the port is not open yet.
class I2cDev : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps a KORVAN_TRACE from the environment out of every test that does not set one
        // itself.
        unsetenv("KORVAN_TRACE");
        // install() empties the state, so the buses, faults, counters and the call record start
        // from nothing in every test.
        fake::install();
        // add_card uses the reference from add_bus at once, before any later add could move the
        // bus vector.
        card_ = fake::add_card(fake::add_bus("/dev/i2c-1"), 0x40);
    }
    void TearDown() override {
        // Closes the port through the fake before the real calls return.
        EXPECT_EQ(open_with("sim"), KORVAN_OK);
        // Holds only because the "sim" reopen above closed the i2c-dev descriptors through the
        // fake. A test that reinstalled the fake is checked against its own state.
        EXPECT_TRUE(fake::state().open_fds.empty()) << "a bus was left open";
        // Comes only after the close, so no descriptor number handed out by the fake ever reaches
        // a real close.
        fake::uninstall();
        unsetenv("KORVAN_PORT");
        unsetenv("KORVAN_TRACE");
        // Only the trace test sets trace_, so other tests leave the file system alone.
        if (!trace_.empty()) std::remove(trace_.c_str());
    }
    void open_ok(const char *port) {
        // Shows both texts when the open fails, then clears the record so each test checks only
        // the calls that follow the open.
        ASSERT_EQ(open_with(port), KORVAN_OK) << err() << " / " << io();
        fake::clear_calls();
    }
    // The fake's ioctl counter. Tests compare it before and after a call to show whether the call
    // reached the kernel.
    uint64_t ioctls() const { return fake::state().ioctls; }

    // The fixture's card at 0x40 on /dev/i2c-1. Tests that reinstall the fake leave it pointing at
    // a card that is no longer on any bus.
    std::shared_ptr<Card> card_;
    // Path of a trace file to delete in TearDown; empty when the test wrote none.
    std::string trace_;
};

// ---- open -------------------------------------------------------------------

TEST_F(I2cDev, OpenAsksTheKernelAsI2cToolsDoAndWritesNothing) {
    // At open only the node is opened, its functions asked and the card address bound; the record
    // shows no I2C_RDWR.
    ASSERT_EQ(open_with("/dev/i2c-1"), KORVAN_OK) << err();
    EXPECT_EQ(fake::call_texts(),
              (Texts{"open /dev/i2c-1 O_RDWR|O_CLOEXEC", "I2C_FUNCS /dev/i2c-1", "I2C_SLAVE /dev/i2c-1 0x40"}));

    fake::add_bus("/dev/i2c-3");
    fake::add_bus("/dev/i2c-4");
    fake::clear_calls();
    // Slot 7 maps to "3", the same bus as slot 5 (i2c-3), so i2c-3 is opened only once. addr=0x48
    // binds 0x48 on both buses.
    ASSERT_EQ(open_with("i2c:slots=5:i2c-3,6:/dev/i2c-4,7:3,addr=0x48"), KORVAN_OK) << err();
    // The reopen closes the old bus first; a bus that serves two slots is opened once.
    EXPECT_EQ(fake::call_texts(), (Texts{"close /dev/i2c-1", "open /dev/i2c-3 O_RDWR|O_CLOEXEC", "I2C_FUNCS /dev/i2c-3",
                                         "I2C_SLAVE /dev/i2c-3 0x48", "open /dev/i2c-4 O_RDWR|O_CLOEXEC",
                                         "I2C_FUNCS /dev/i2c-4", "I2C_SLAVE /dev/i2c-4 0x48"}));

    fake::clear_calls();
    // slotreg=0x70 adds a second I2C_SLAVE, for the switch, on the same descriptor after the card
    // address. The old buses close in the order they were opened.
    ASSERT_EQ(open_with("i2c-1,slotreg=0x70"), KORVAN_OK) << err();
    EXPECT_EQ(fake::call_texts(),
              (Texts{"close /dev/i2c-3", "close /dev/i2c-4", "open /dev/i2c-1 O_RDWR|O_CLOEXEC", "I2C_FUNCS /dev/i2c-1",
                     "I2C_SLAVE /dev/i2c-1 0x40", "I2C_SLAVE /dev/i2c-1 0x70"}));
}

// Another process's claim stands for itself here: a descriptor of its own,
// marked with a pid that is not this process's (its parent's, which has a name).
TEST_F(I2cDev, AnotherProcesssClaimOfAnyBusRefusesTheOpenAClaimCoversEveryBus) {
    fake::add_bus("/dev/i2c-3");
    fake::add_bus("/dev/i2c-4");
    // The claim sits on the second bus only, so a refusal here shows that the open checks every
    // mapped bus, not just the first.
    const char *port = "i2c:slots=5:i2c-3,6:i2c-4";
    // The parent is a live process with a /proc comm name, which gives the expected owner text
    // "name (pid N)".
    pid_t other = getppid();
    std::ifstream comm("/proc/" + std::to_string(other) + "/comm");
    std::string owner;
    std::getline(comm, owner);
    owner += " (pid " + std::to_string(other) + ")";
    // Opened through the fake's calls directly, outside the port, so it stands for a descriptor of
    // another process.
    int foreign = fake::calls().open("/dev/i2c-4", O_RDWR | O_CLOEXEC);
    korvan::claim::Holder h;
    // Puts the claim on that descriptor with the parent's pid as its mark; take returns 0 on
    // success.
    ASSERT_EQ(korvan::claim::take(foreign, fake::calls().lock, other, h), 0);

    // The message names the slot whose bus is claimed, 06h, as mapped in the port text.
    EXPECT_EQ(open_with(port), KORVAN_E_BUSY);
    EXPECT_EQ(err(), "KORVAN_Open: /dev/i2c-4 (slot 06h) is owned by " + owner);
    EXPECT_EQ(io(), "/dev/i2c-4: claimed by " + owner +
                        " for as long as it runs: reach the board through it (tavlo-scpid serves it over SCPI and "
                        "VXI-11, e.g. to pyvisa or lxi scpi), or end it and open again");
    // The refused open left nothing open and sent nothing.
    EXPECT_EQ(fake::state().open_fds.size(), 1u);
    // The open_fds count of 1 above is the foreign descriptor alone, and no I2C_RDWR went out.
    EXPECT_TRUE(transfers().empty());
    // The refused open leaves the port closed, so a claim reports it not open.
    EXPECT_EQ(KORVAN_Claim(), KORVAN_E_NOT_OPEN);

    // Closing the descriptor drops its locks, as the end of this test also shows for the claim's
    // own descriptors.
    fake::calls().close(foreign);  // that process ended
    ASSERT_EQ(open_with(port), KORVAN_OK) << err() << " / " << io();
    fake::clear_calls();
    // The claim only opens descriptors of its own and locks through them; there are no ioctl or
    // flock records.
    ASSERT_EQ(KORVAN_Claim(), KORVAN_OK) << err() << " / " << io();
    // A descriptor of its own per bus, nothing asked of the bus itself.
    EXPECT_EQ(fake::call_texts(), (Texts{"open /dev/i2c-3 O_RDWR|O_CLOEXEC", "open /dev/i2c-4 O_RDWR|O_CLOEXEC"}));
    // Each bus carries the claim and its pid mark, through those descriptors.
    for (const char *bus : {"/dev/i2c-3", "/dev/i2c-4"})
        EXPECT_EQ(std::count_if(fake::state().locks.begin(), fake::state().locks.end(),
                                [&](const fake::Lock &l) { return l.path == bus && l.fd >= fake::state().next_fd - 2; }),
                  2)
            << bus;
    // Its own reopen is this process's: allowed; the claim stays.
    EXPECT_EQ(open_with(port), KORVAN_OK) << err() << " / " << io();
    // The reopen added no lock: still two per bus on the claim's descriptors, which the port's
    // close and reopen did not touch.
    EXPECT_EQ(fake::state().locks.size(), 4u);
    // The process's end closes the claim's descriptors.
    std::vector<int> kept;
    // The descriptors are copied first, because each close removes entries from the locks vector
    // the loop would otherwise be walking.
    for (const fake::Lock &l : fake::state().locks) kept.push_back(l.fd);
    for (int fd : kept) fake::calls().close(fd);
    EXPECT_TRUE(fake::state().locks.empty());
}

// One open that must fail: a trace name, the port text, a setup run on the fresh bus, and the
// expected status and both texts.
struct OpenFailure {
    const char *what;
    const char *port;
    std::function<void()> arrange;
    int32_t status;
    const char *message;
    const char *io;
};

TEST_F(I2cDev, OpenFailuresSayWhyAndLeaveNothingOpen) {
    // Looks the bus up at call time in the current state, because each case reinstalls the fake
    // after this lambda was made. Only add_bus moves the vector.
    auto bus = [](size_t i) -> fake::Bus & { return fake::state().buses.at(i); };
    // In the two "second slot" cases slot 5's bus i2c-1 opens fine, so the failure on i2c-4 must
    // close i2c-1 again for the open_fds check to hold.
    const OpenFailure cases[] = {
        {"missing bus", "/dev/i2c-7", [] {}, KORVAN_E_NO_BUS, "KORVAN_Open: cannot open /dev/i2c-7: no such bus",
         "/dev/i2c-7: open: no such bus, or i2c-dev not loaded (modprobe i2c-dev) (errno 2, ENOENT)"},
        {"permission", "i2c-1", [&] { bus(0).open_errno = EACCES; }, KORVAN_E_ACCESS,
         "KORVAN_Open: cannot open /dev/i2c-1: access denied",
         "/dev/i2c-1: open: permission denied: add the user to the i2c group or run as root (errno 13, EACCES)"},
        {"adapter gone", "i2c-1", [&] { bus(0).open_errno = ENODEV; }, KORVAN_E_NO_BUS,
         "KORVAN_Open: cannot open /dev/i2c-1: no such bus",
         "/dev/i2c-1: open: the bus adapter is gone (unplugged?) (errno 19, ENODEV)"},
        {"not an i2c-dev node", "/dev/i2c-1", [&] { bus(0).funcs_errno = ENOTTY; }, KORVAN_E_NO_BUS,
         "KORVAN_Open: cannot ask /dev/i2c-1 what it can do: not an I2C bus",
         "/dev/i2c-1: ioctl I2C_FUNCS: not an i2c-dev bus device (errno 25, ENOTTY)"},
        {"SMBus only", "/dev/i2c-1", [&] { bus(0).funcs = 0x000F0000; }, KORVAN_E_NOT_SUPPORTED,
         "KORVAN_Open: /dev/i2c-1 cannot do plain I2C transfers",
         "/dev/i2c-1: ioctl I2C_FUNCS gives 0x000F0000, without I2C_FUNC_I2C: an SMBus-only adapter cannot send a "
         "command byte and read the reply in one transfer"},
        {"card address owned", "/dev/i2c-1", [&] { bus(0).kernel_owned = {0x40}; }, KORVAN_E_BUSY,
         "KORVAN_Open: address 0x40 on /dev/i2c-1 is in use by a kernel driver",
         "/dev/i2c-1: ioctl I2C_SLAVE 0x40: the address belongs to a kernel driver (errno 16, EBUSY); unbind it or "
         "set another addr="},
        {"slot switch owned", "/dev/i2c-1,slotreg=0x70", [&] { bus(0).kernel_owned = {0x70}; }, KORVAN_E_BUSY,
         "KORVAN_Open: address 0x70 on /dev/i2c-1 is in use by a kernel driver",
         "/dev/i2c-1: ioctl I2C_SLAVE 0x70: the address belongs to a kernel driver (errno 16, EBUSY); unbind it or "
         "set another slotreg="},
        {"second slot's bus missing", "i2c:slots=5:1,6:4", [] {}, KORVAN_E_NO_BUS,
         "KORVAN_Open: cannot open /dev/i2c-4 (slot 06h): no such bus",
         "/dev/i2c-4: open: no such bus, or i2c-dev not loaded (modprobe i2c-dev) (errno 2, ENOENT)"},
        {"second slot's bus refused", "i2c:slots=5:1,6:4", [&] { fake::add_bus("/dev/i2c-4").open_errno = EACCES; },
         KORVAN_E_ACCESS, "KORVAN_Open: cannot open /dev/i2c-4 (slot 06h): access denied",
         "/dev/i2c-4: open: permission denied: add the user to the i2c group or run as root (errno 13, EACCES)"},
    };
    for (const OpenFailure &c : cases) {
        SCOPED_TRACE(c.what);
        // Reinstalling for every case drops the fixture's bus and card and whatever setting an
        // earlier case made.
        fake::install();
        fake::add_card(fake::add_bus("/dev/i2c-1"), 0x40);
        c.arrange();
        EXPECT_EQ(open_with(c.port), c.status);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(io(), c.io);
        EXPECT_TRUE(fake::state().open_fds.empty()) << "a failed open must close what it opened";
        // No failed open sends a transfer, not even one that opened a bus before failing.
        EXPECT_EQ(fake::state().rdwrs, 0u);
        uint8_t slot = 0;
        // The port counts as not open after any failed open.
        EXPECT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_E_NOT_OPEN);
    }
}

struct BadText {
    const char *port;
    const char *message;
    const char *io;
};

TEST_F(I2cDev, PortTextsThatDoNotParseTouchNoBus) {
    // The shared detail text for every port text that names no bus in a form the parser accepts.
    const char *kNoBus =
        "i2c-dev port: name the bus as /dev/i2c-N, i2c-N or i2c:N (settings after a colon or comma), "
        "or map the slots with i2c:slots=S:BUS,...";
    // Setting errors quote the one bad setting. The last six cases are whole-port checks of
    // settings that conflict, or of a missing bus, so they quote the whole text.
    const BadText cases[] = {
        {"i2c", "KORVAN_Open: bad KORVAN_PORT 'i2c'", kNoBus},
        {"i2c:", "KORVAN_Open: bad KORVAN_PORT 'i2c:'", kNoBus},
        {"i2c-", "KORVAN_Open: bad KORVAN_PORT 'i2c-'", kNoBus},
        {"i2c-1x", "KORVAN_Open: bad KORVAN_PORT 'i2c-1x'", kNoBus},
        {"i2c:0x1", "KORVAN_Open: bad KORVAN_PORT 'i2c:0x1'", kNoBus},
        {"i2c-1048576", "KORVAN_Open: bad KORVAN_PORT 'i2c-1048576'", kNoBus},
        {"/dev/i2c", "KORVAN_Open: bad KORVAN_PORT '/dev/i2c'", kNoBus},
        {"i2cbus", "KORVAN_Open: bad KORVAN_PORT 'i2cbus'", kNoBus},
        {"i2c-1,addr=0x78", "KORVAN_Open: bad KORVAN_PORT setting 'addr=0x78'",
         "i2c-dev port: setting 'addr=0x78': addr must be a 7-bit address, 0x03..0x77"},
        {"i2c-1:addr=2", "KORVAN_Open: bad KORVAN_PORT setting 'addr=2'",
         "i2c-dev port: setting 'addr=2': addr must be a 7-bit address, 0x03..0x77"},
        {"i2c-1,slot=256", "KORVAN_Open: bad KORVAN_PORT setting 'slot=256'",
         "i2c-dev port: setting 'slot=256': slot must be 0..255 (decimal or 0x..)"},
        {"i2c-1,slotreg=0x80", "KORVAN_Open: bad KORVAN_PORT setting 'slotreg=0x80'",
         "i2c-dev port: setting 'slotreg=0x80': slotreg must be a 7-bit address, 0x03..0x77"},
        {"i2c-1,colour=red", "KORVAN_Open: bad KORVAN_PORT setting 'colour=red'",
         "i2c-dev port: setting 'colour=red': unknown setting"},
        {"i2c-1,,addr=0x48", "KORVAN_Open: bad KORVAN_PORT setting ''", "i2c-dev port: setting '': empty setting"},
        {"i2c-1,addr=0x48,", "KORVAN_Open: bad KORVAN_PORT setting ''", "i2c-dev port: setting '': empty setting"},
        {"i2c-1,5:i2c-3", "KORVAN_Open: bad KORVAN_PORT setting '5:i2c-3'",
         "i2c-dev port: setting '5:i2c-3': unknown setting"},
        {"i2c:slots=5", "KORVAN_Open: bad KORVAN_PORT setting 'slots=5'",
         "i2c-dev port: setting 'slots=5': slots takes S:BUS entries: slot 0..255, bus /dev/i2c-N, i2c-N or N"},
        {"i2c:slots=5:3,6:i2c-x", "KORVAN_Open: bad KORVAN_PORT setting '6:i2c-x'",
         "i2c-dev port: setting '6:i2c-x': slots takes S:BUS entries: slot 0..255, bus /dev/i2c-N, i2c-N or N"},
        {"i2c:slots=5:3,5:4", "KORVAN_Open: bad KORVAN_PORT setting '5:4'",
         "i2c-dev port: setting '5:4': a slot is mapped twice"},
        {"i2c:slots=5:3,slots=6:4", "KORVAN_Open: bad KORVAN_PORT setting 'slots=6:4'",
         "i2c-dev port: setting 'slots=6:4': slots given twice"},
        {"i2c:addr=0x48", "KORVAN_Open: bad KORVAN_PORT 'i2c:addr=0x48'",
         "i2c-dev port: no bus: name one, or map the slots with slots=S:BUS,..."},
        {"i2c-1,slots=5:3", "KORVAN_Open: bad KORVAN_PORT 'i2c-1,slots=5:3'",
         "i2c-dev port: slots= names the bus of every slot; start with i2c:slots=... instead of a bus"},
        {"i2c:slots=5:3,slotreg=0x70", "KORVAN_Open: bad KORVAN_PORT 'i2c:slots=5:3,slotreg=0x70'",
         "i2c-dev port: slots= and slotreg= exclude each other"},
        {"i2c-1,slotreg=0x40", "KORVAN_Open: bad KORVAN_PORT 'i2c-1,slotreg=0x40'",
         "i2c-dev port: slotreg= and addr= name the same address"},
        {"i2c:slots=5:3,slot=6", "KORVAN_Open: bad KORVAN_PORT 'i2c:slots=5:3,slot=6'",
         "i2c-dev port: slot 06h (slot=) is not in slots="},
    };
    for (const BadText &c : cases) {
        SCOPED_TRACE(c.port);
        // Every case gives KORVAN_E_BAD_CONFIG, whatever text it rejects.
        EXPECT_EQ(open_with(c.port), KORVAN_E_BAD_CONFIG);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(io(), c.io);
    }
    // The fixture's bus exists, yet the record stays empty: every case was refused before any open
    // or ioctl.
    EXPECT_EQ(fake::call_texts(), Texts{});
}

// ---- exchanges ----------------------------------------------------------------

TEST_F(I2cDev, EachExchangeIsOneIoctlWithTheExactMessages) {
    // "i2c:1" is the short spelling of /dev/i2c-1, as the bus names in the records below show.
    open_ok("i2c:1");
    uint64_t before = ioctls();
    // Checks that exactly one ioctl went out since the last step, then moves the baseline, so each
    // exchange is counted on its own.
    auto one_ioctl = [&](const char *what) {
        EXPECT_EQ(ioctls(), before + 1) << what;
        before = ioctls();
    };

    // A query: the command byte, then the reply after a repeated start, in one list.
    ASSERT_EQ(send_bytes({0x00}, 0), KORVAN_OK);
    // A write with stop 0 is held, so nothing has reached the kernel yet.
    EXPECT_EQ(ioctls(), before) << "a held write goes nowhere yet";
    // The 0xAA fill shows whether the reply was copied in.
    Bytes id(2, 0xAA);
    ASSERT_EQ(KORVAN_Receive(1, id.data(), 2, 1), KORVAN_OK) << err();
    EXPECT_EQ(id, (Bytes{0x69, 0x96}));
    one_ioctl("query");

    // A set: one write message.
    ASSERT_EQ(send_bytes({0x0A, 0x7B, 0x00}, 1), KORVAN_OK) << err();
    // The bytes after command byte 0A arrive low byte first: 7B 00 gives 0x007B on analog channel
    // 1.
    EXPECT_EQ(card_->value(Quantity::AnalogVolt, 1), 0x7B);
    one_ioctl("set");

    // A read with nothing held: one read message from the command pointer.
    Bytes back(2, 0xAA);
    // With no held write, the read starts at the command pointer the set left at 0x0A, so it
    // returns the value just written.
    ASSERT_EQ(KORVAN_Receive(1, back.data(), 2, 1), KORVAN_OK) << err();
    EXPECT_EQ(back, (Bytes{0x7B, 0x00}));
    one_ioctl("plain read");

    // A text: limit bytes in one read message, kept up to the first zero.
    char date[16];
    // The 'x' fill would show up if the call wrote no terminator.
    std::memset(date, 'x', sizeof date);
    ASSERT_EQ(send_bytes({0x04}, 0), KORVAN_OK);
    // Reads the full 16-byte buffer size in one message, then keeps the ten characters before the
    // first zero; the recorded list shows the zeros that follow.
    ASSERT_EQ(KORVAN_ReceiveString(1, date, 16, 1), KORVAN_OK) << err();
    EXPECT_STREQ(date, "2026-11-20");
    one_ioctl("text");

    // The probe: a 1-byte read of the card's address.
    uint8_t found = 0;
    // The probe's one-byte read returns 0x32 because the pointer is still at 0x04 from the text
    // query, as the last record shows.
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK) << err();
    EXPECT_EQ(found, 1);
    one_ioctl("probe");

    // The slot calls and a flush touch no bus.
    uint8_t slot = 0xEE;
    // With no mapping the one slot is 00h, and reading and selecting it send nothing.
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_SetSlot(slot, 1, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_Flush_LPT(), KORVAN_OK);
    EXPECT_EQ(ioctls(), before);

    EXPECT_EQ(transfers(), (Texts{
                               "I2C_RDWR /dev/i2c-1: W 0x40 00 | R 0x40 69 96",
                               "I2C_RDWR /dev/i2c-1: W 0x40 0A 7B 00",
                               "I2C_RDWR /dev/i2c-1: R 0x40 7B 00",
                               "I2C_RDWR /dev/i2c-1: W 0x40 04 | R 0x40 32 30 32 36 2D 31 31 2D 32 30 00 00 00 00 "
                               "00 00",
                               "I2C_RDWR /dev/i2c-1: R 0x40 32",
                           }));
}

// Reinstalls the fake so the only bus is /dev/i2c-2, with cards at 0x48 and 0x40.
TEST_F(I2cDev, TheCardAddressSettingAddressesEveryMessage) {
    fake::install();
    auto card = fake::add_card(fake::add_bus("/dev/i2c-2"), 0x48);
    // A second card at the default address would take any message that wrongly went to 0x40, and
    // the records would show 0x40.
    fake::add_card(fake::state().buses.back(), 0x40);  // another device at the default address
    open_ok("/dev/i2c-2:addr=0x48");
    // E8 03, low byte first, is 0x03E8 = 1000 for power channel 0; the query below reads the same
    // two bytes back.
    ASSERT_EQ(send_bytes({0x22, 0xE8, 0x03}, 1), KORVAN_OK) << err();
    Bytes reply(2);
    ASSERT_EQ(query(0x22, reply), KORVAN_OK) << err();
    uint8_t found = 0;
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(card->value(Quantity::PowerVolt, 0), 1000);
    EXPECT_EQ(transfers(), (Texts{"I2C_RDWR /dev/i2c-2: W 0x48 22 E8 03",
                                  "I2C_RDWR /dev/i2c-2: W 0x48 22 | R 0x48 E8 03", "I2C_RDWR /dev/i2c-2: R 0x48 E8"}));
}

// One errno for I2C_RDWR: the status and texts expected for a three-byte set, and how a probe
// treats it.
struct ErrnoCase {
    int err;
    int32_t status;
    const char *message;  // of the failed set
    const char *io;
    bool probe_finds_nothing;  // a probe reports "not found" rather than the failure
};

TEST_F(I2cDev, ErrnoBecomesStatusAndTexts) {
    // ENXIO, EREMOTEIO and EIO share status 3 and the same message; only the detail text differs.
    // EPROTO has no entry of its own, so it gets the system's text with only its number.
    const ErrnoCase cases[] = {
        {ENXIO, 3, "KORVAN_Send: no acknowledge (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): no acknowledge: nothing answered at the address "
         "(errno 6, ENXIO)",
         true},
        {EREMOTEIO, 3, "KORVAN_Send: no acknowledge (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): no acknowledge (remote I/O error) (errno 121, "
         "EREMOTEIO)",
         true},
        {EIO, 3, "KORVAN_Send: no acknowledge (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): no acknowledge, or the transfer was aborted (errno 5, "
         "EIO)",
         true},
        {ETIMEDOUT, 7, "KORVAN_Send: bus stuck (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): bus stuck: the transfer timed out (a line held low?) "
         "(errno 110, ETIMEDOUT)",
         false},
        {EAGAIN, 8, "KORVAN_Send: bus busy (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): arbitration lost: another master is using the bus "
         "(errno 11, EAGAIN)",
         false},
        {EBUSY, 8, "KORVAN_Send: busy (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): bus or address busy (errno 16, EBUSY)", false},
        {EOPNOTSUPP, 11, "KORVAN_Send: not supported (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): the adapter cannot do this transfer (errno 95, "
         "EOPNOTSUPP)",
         false},
        {EACCES, 9, "KORVAN_Send: access denied (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): permission denied: add the user to the i2c group or run "
         "as root (errno 13, EACCES)",
         false},
        {ENODEV, 10, "KORVAN_Send: no such bus (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): the bus adapter is gone (unplugged?) (errno 19, "
         "ENODEV)",
         false},
        {EPROTO, 12, "KORVAN_Send: I/O error (address 0x40 on /dev/i2c-1) from device 1 in slot 00h",
         "/dev/i2c-1: ioctl I2C_RDWR (write 3 bytes at 0x40): Protocol error (errno 71)", false},
    };
    open_ok("/dev/i2c-1");
    for (const ErrnoCase &c : cases) {
        SCOPED_TRACE(c.err);
        // nth 0 makes every I2C_RDWR fail, so the probe below fails as well. after 0 means no
        // message goes out first.
        fake::state().faults = {fake::Fault{.err = c.err}};
        EXPECT_EQ(send_bytes({0x0A, 0x7B, 0x00}, 1), c.status);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(io(), c.io);

        // 0xEE shows whether the probe wrote found at all.
        uint8_t found = 0xEE;
        int32_t probe = KORVAN_Check(1, &found);
        // For these errnos nothing answering is the probe's normal result: OK with found 0. Any
        // other errno is a failure that leaves found untouched.
        if (c.probe_finds_nothing) {
            EXPECT_EQ(probe, KORVAN_OK);
            EXPECT_EQ(found, 0);
        } else {
            EXPECT_EQ(probe, c.status);
            EXPECT_EQ(found, 0xEE);
            std::string text = c.message;
            // The message is the send's message with KORVAN_Check in place of the leading
            // 11-character call name.
            text.replace(0, std::strlen("KORVAN_Send"), "KORVAN_Check");
            EXPECT_EQ(err(), text);
            EXPECT_NE(io().find("ioctl I2C_RDWR (probe: read 1 byte at 0x40)"), std::string::npos) << io();
        }
    }
    // Each failure came before any message went out (after 0), so channel 1 still holds 0.
    EXPECT_EQ(card_->value(Quantity::AnalogVolt, 1), 0) << "no failed set may reach the card";
    fake::state().faults.clear();
    uint8_t found = 0;
    // With the faults cleared, the same probe finds the card again.
    EXPECT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 1);
}

TEST_F(I2cDev, AQueryThatFailsAfterItsWriteDeliversNothingAndDropsTheWrite) {
    open_ok("/dev/i2c-1");
    // The command byte reaches the card, then the read fails.
    fake::state().faults = {fake::Fault{.err = EREMOTEIO, .nth = 1, .after = 1}};
    Bytes reply(6, 0xAA);
    EXPECT_EQ(query(0x05, reply), KORVAN_E_NO_ACK);
    // On failure the port copies nothing into the caller's buffer, so the fill survives.
    EXPECT_EQ(reply, Bytes(6, 0xAA));
    // The card's pointer moved to 0x05, so the command byte did reach it.
    EXPECT_EQ(card_->pointer(), 0x05);
    EXPECT_EQ(err(), "KORVAN_Receive: no acknowledge (address 0x40 on /dev/i2c-1) from device 1 in slot 00h");
    EXPECT_EQ(io(),
              "/dev/i2c-1: ioctl I2C_RDWR (write 1 + read 6 bytes at 0x40): no acknowledge (remote I/O error) "
              "(errno 121, EREMOTEIO)");

    // A text query the same way: the buffer holds "".
    fake::state().faults = {fake::Fault{.err = ETIMEDOUT, .nth = 2, .after = 1}};
    // Starts non-empty so the test can see that the failure writes an empty string.
    char text[16] = "unchanged";
    ASSERT_EQ(send_bytes({0x04}, 0), KORVAN_OK);
    // ETIMEDOUT becomes the bus-stuck status, as in the errno table above.
    EXPECT_EQ(KORVAN_ReceiveString(1, text, 16, 1), KORVAN_E_BUS);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(err(), "KORVAN_ReceiveString: bus stuck (address 0x40 on /dev/i2c-1) from device 1 in slot 00h");
    EXPECT_EQ(io(),
              "/dev/i2c-1: ioctl I2C_RDWR (write 1 + read 16 bytes at 0x40): bus stuck: the transfer timed out "
              "(a line held low?) (errno 110, ETIMEDOUT)");

    // Nothing of either query is held any more: the next read is a plain one.
    fake::state().faults.clear();
    Bytes plain(2);
    // Both failed queries were dropped, so this is a plain read. It starts at pointer 0x04, left
    // by the second query's write, and gets 32 30.
    ASSERT_EQ(KORVAN_Receive(1, plain.data(), 2, 1), KORVAN_OK);
    EXPECT_EQ(transfers(), (Texts{"I2C_RDWR /dev/i2c-1: W 0x40 05 | R 0x40 ?? ?? ?? ?? ?? ??",
                                  "I2C_RDWR /dev/i2c-1: W 0x40 04 | R 0x40 ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? "
                                  "?? ??",
                                  "I2C_RDWR /dev/i2c-1: R 0x40 32 30"}));
}

TEST_F(I2cDev, AnIncompleteTransferIsAnError) {
    open_ok("/dev/i2c-1");
    // err 0 with short_count 1 means the kernel reports success for 1 of the 2 messages; after 1
    // means only the write ran.
    fake::state().faults = {fake::Fault{.after = 1, .short_count = 1}};
    Bytes reply(2, 0xAA);
    EXPECT_EQ(query(0x00, reply), KORVAN_E_IO);
    EXPECT_EQ(err(), "KORVAN_Receive: incomplete transfer (address 0x40 on /dev/i2c-1) from device 1 in slot 00h");
    EXPECT_EQ(io(),
              "/dev/i2c-1: ioctl I2C_RDWR (write 1 + read 2 bytes at 0x40): the adapter carried out 1 of 2 "
              "messages");
    uint8_t found = 0xEE;
    // short_count 0 on the probe's single message means 0 of 1 carried out, which is again
    // KORVAN_E_IO rather than "not found".
    fake::state().faults = {fake::Fault{.short_count = 0}};
    EXPECT_EQ(KORVAN_Check(1, &found), KORVAN_E_IO);
    EXPECT_EQ(found, 0xEE);
}

TEST_F(I2cDev, AShortTransferDeliversNothingIntoTheCallersBuffer) {
    open_ok("/dev/i2c-1");
    // Both messages run and the reply reaches the read buffer, but the
    // kernel reports one message done.
    fake::state().faults = {fake::Fault{.after = 2, .short_count = 1}};
    Bytes reply(2, 0xAA);
    EXPECT_EQ(query(0x00, reply), KORVAN_E_IO);
    // The record shows that the reply 69 96 reached the read buffer on the bus.
    EXPECT_EQ(transfers(), (Texts{"I2C_RDWR /dev/i2c-1: W 0x40 00 | R 0x40 69 96"}));
    // Yet the caller's buffer keeps its fill, because the port copied nothing from a transfer
    // whose count fell short.
    EXPECT_EQ(reply, Bytes(2, 0xAA));
    fake::state().faults.clear();
    // The same query with no fault fills the buffer.
    ASSERT_EQ(query(0x00, reply), KORVAN_OK);
    EXPECT_EQ(reply, (Bytes{0x69, 0x96}));
}

// ---- slots --------------------------------------------------------------------

TEST_F(I2cDev, WithoutAMappingThereIsOneSlot) {
    open_ok("/dev/i2c-1");
    uint8_t slot = 0xEE;
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(KORVAN_SetSlot(0, 1, 0), KORVAN_OK);
    // Slot 5 is refused without touching the bus, and the detail text names the one slot there is.
    EXPECT_EQ(KORVAN_SetSlot(5, 1, 0), KORVAN_E_BAD_SLOT);
    EXPECT_EQ(err(), "KORVAN_SetSlot: slot 05h is not in the slot mapping");
    EXPECT_EQ(io(), "i2c-dev port /dev/i2c-1 has the one slot 00h; map more with slots= or slotreg= in KORVAN_PORT");

    // slot=0x12 renames the single slot, so slot 0 is now the one refused.
    open_ok("i2c-1,slot=0x12");
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 0x12);
    EXPECT_EQ(KORVAN_SetSlot(0, 1, 0), KORVAN_E_BAD_SLOT);
    EXPECT_EQ(io(), "i2c-dev port /dev/i2c-1 has the one slot 12h; map more with slots= or slotreg= in KORVAN_PORT");
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 0x12);
    // None of these slot calls sent a transfer.
    EXPECT_EQ(fake::state().rdwrs, 0u);
}

TEST_F(I2cDev, ASlotTableRoutesEachSlotToItsBus) {
    korvan::sim::CardConfig other;
    // The slot-6 card gets a product number of its own, so each query shows which card answered.
    other.product_number = 0x01020304;
    auto in5 = fake::add_card(fake::add_bus("/dev/i2c-3"), 0x40);
    auto in6 = fake::add_card(fake::add_bus("/dev/i2c-4"), 0x40, -1, other);
    // No device sits on this bus, so anything sent to slot 7 gets no acknowledge.
    fake::add_bus("/dev/i2c-5");  // slot 7: an empty channel
    open_ok("i2c:slots=5:/dev/i2c-3,6:i2c-4,7:5");

    uint8_t slot = 0;
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 5) << "the first slot of the table is selected at open";
    Bytes number(4);
    ASSERT_EQ(query(0x02, number), KORVAN_OK) << err();
    // Worked example, low byte first: 0x0047E259 = 71·65536 + 57945 = 4711001.
    EXPECT_EQ(number, (Bytes{0x59, 0xE2, 0x47, 0x00}));  // 4711001

    ASSERT_EQ(KORVAN_SetSlot(6, 1, 0), KORVAN_OK);
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 6);
    ASSERT_EQ(query(0x02, number), KORVAN_OK) << err();
    // The same command on slot 6 gives the configured 0x01020304, low byte first.
    EXPECT_EQ(number, (Bytes{0x04, 0x03, 0x02, 0x01}));
    ASSERT_EQ(send_bytes({0x37, 0x01, 0x01}, 1), KORVAN_OK);
    EXPECT_EQ(in6->digital_outputs(), 0x01);
    // The write went only to slot 6's bus; the slot-5 card's outputs stay 0.
    EXPECT_EQ(in5->digital_outputs(), 0x00);

    uint64_t before = ioctls();
    // An unmapped slot is refused without any ioctl.
    EXPECT_EQ(KORVAN_SetSlot(8, 1, 0), KORVAN_E_BAD_SLOT);
    EXPECT_EQ(err(), "KORVAN_SetSlot: slot 08h is not in the slot mapping");
    EXPECT_EQ(io(), "i2c-dev port: slots= maps the slots 05h, 06h, 07h");
    EXPECT_EQ(ioctls(), before);
    ASSERT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_OK);
    EXPECT_EQ(slot, 6) << "a refused slot keeps the selection";

    ASSERT_EQ(KORVAN_SetSlot(7, 1, 0), KORVAN_OK);
    uint8_t found = 0xEE;
    // The empty slot's probe is no error: OK with found 0. The write to the same slot fails with
    // no acknowledge.
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(send_bytes({0x37, 0x01, 0x01}, 1), KORVAN_E_NO_ACK);
    EXPECT_EQ(err(), "KORVAN_Send: no acknowledge (address 0x40 on /dev/i2c-5) from device 1 in slot 07h");

    EXPECT_EQ(transfers(),
              (Texts{"I2C_RDWR /dev/i2c-3: W 0x40 02 | R 0x40 59 E2 47 00",
                     "I2C_RDWR /dev/i2c-4: W 0x40 02 | R 0x40 04 03 02 01", "I2C_RDWR /dev/i2c-4: W 0x40 37 01 01",
                     "I2C_RDWR /dev/i2c-5: R 0x40 ??", "I2C_RDWR /dev/i2c-5: W 0x40 37 01 01"}));
}

TEST_F(I2cDev, TheSlotByteGoesFirstInTheSameList) {
    fake::install();
    fake::Bus &bus = fake::add_bus("/dev/i2c-0");
    // A slot switch at 0x70 decides which of the cards behind it answers.
    bus.switch_address = 0x70;
    auto in5 = fake::add_card(bus, 0x40, 5);
    // Both cards share address 0x40, so only the switch value tells them apart.
    auto in6 = fake::add_card(bus, 0x40, 6);
    // slot=5 picks the slot selected at open.
    open_ok("/dev/i2c-0,slotreg=0x70,slot=5");

    Bytes id(2);
    ASSERT_EQ(query(0x00, id), KORVAN_OK) << err();
    EXPECT_EQ(id, (Bytes{0x69, 0x96}));
    // Selecting the slot sends nothing; the next list starts with slot byte 06.
    ASSERT_EQ(KORVAN_SetSlot(6, 1, 0), KORVAN_OK);
    ASSERT_EQ(send_bytes({0x21, 0xFF, 0x02}, 1), KORVAN_OK) << err();
    // Only the card behind slot 6 took the write.
    EXPECT_EQ(in6->analog_states(), 0x04);
    EXPECT_EQ(in5->analog_states(), 0x00);

    ASSERT_EQ(KORVAN_SetSlot(0xFF, 1, 0), KORVAN_OK) << "every slot has a route through the switch";
    uint8_t found = 0xEE;
    // No card sits behind slot FFh, so the probe finds nothing, and the query below gets no
    // acknowledge.
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 0);
    Bytes reply(2, 0xAA);
    EXPECT_EQ(query(0x00, reply), KORVAN_E_NO_ACK);
    EXPECT_EQ(err(),
              "KORVAN_Receive: no acknowledge (address 0x40 behind slot switch 0x70 on /dev/i2c-0) from device "
              "1 in slot FFh");
    EXPECT_EQ(io(),
              "/dev/i2c-0: ioctl I2C_RDWR (slot byte FFh to 0x70, write 1 + read 2 bytes at 0x40): no "
              "acknowledge: nothing answered at the address (errno 6, ENXIO)");

    EXPECT_EQ(transfers(),
              (Texts{"I2C_RDWR /dev/i2c-0: W 0x70 05 | W 0x40 00 | R 0x40 69 96",
                     "I2C_RDWR /dev/i2c-0: W 0x70 06 | W 0x40 21 FF 02", "I2C_RDWR /dev/i2c-0: W 0x70 FF | R 0x40 ??",
                     "I2C_RDWR /dev/i2c-0: W 0x70 FF | W 0x40 00 | R 0x40 ?? ??"}));
}

TEST_F(I2cDev, AnAdapterThatTakesTwoMessagesGetsTheSlotByteOnItsOwn) {
    fake::install();
    fake::Bus &bus = fake::add_bus("/dev/i2c-0");
    bus.switch_address = 0x70;
    // Lists longer than two messages fail with EOPNOTSUPP before anything goes out.
    bus.max_msgs = 2;
    fake::add_card(bus, 0x40, 3);
    open_ok("/dev/i2c-0,slotreg=0x70,slot=3");

    Bytes id(2);
    // The three-message list is refused, then sent as the slot byte on its own followed by the
    // two-message query, and the query succeeds.
    ASSERT_EQ(query(0x00, id), KORVAN_OK) << err();
    EXPECT_EQ(id, (Bytes{0x69, 0x96}));
    uint8_t found = 0;
    // From then on the port splits at once: the slot byte, then the one-byte read, which gets 69
    // at pointer 0x00.
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 1);
    // The refused list put nothing on the bus; from then on two transfers each.
    EXPECT_EQ(transfers(), (Texts{"I2C_RDWR /dev/i2c-0: W 0x70 03 | W 0x40 00 | R 0x40 ?? ??",
                                  "I2C_RDWR /dev/i2c-0: W 0x70 03", "I2C_RDWR /dev/i2c-0: W 0x40 00 | R 0x40 69 96",
                                  "I2C_RDWR /dev/i2c-0: W 0x70 03", "I2C_RDWR /dev/i2c-0: R 0x40 69"}));
}

TEST_F(I2cDev, TheSlotByteAndItsTransferGoOutUnderTheBusLock) {
    fake::install();
    fake::Bus &bus = fake::add_bus("/dev/i2c-0");
    bus.switch_address = 0x70;
    bus.max_msgs = 2;
    fake::add_card(bus, 0x40, 3);
    open_ok("/dev/i2c-0,slotreg=0x70,slot=3");
    Bytes id(2);
    ASSERT_EQ(query(0x00, id), KORVAN_OK) << err();
    // Only the split pair is taken under LOCK_EX; the first, refused three-message list went out
    // without a lock.
    EXPECT_EQ(fake::call_texts(), (Texts{"I2C_RDWR /dev/i2c-0: W 0x70 03 | W 0x40 00 | R 0x40 ?? ??",
                                         "flock /dev/i2c-0 LOCK_EX", "I2C_RDWR /dev/i2c-0: W 0x70 03",
                                         "I2C_RDWR /dev/i2c-0: W 0x40 00 | R 0x40 69 96", "flock /dev/i2c-0 LOCK_UN"}));
    // A failed slot byte still lets the lock go.
    fake::clear_calls();
    // ENXIO on every I2C_RDWR fails the slot byte itself, so the query stops there.
    fake::state().faults = {fake::Fault{.err = ENXIO}};
    EXPECT_EQ(query(0x00, id), KORVAN_E_NO_ACK);
    EXPECT_EQ(fake::call_texts(),
              (Texts{"flock /dev/i2c-0 LOCK_EX", "I2C_RDWR /dev/i2c-0: W 0x70 03", "flock /dev/i2c-0 LOCK_UN"}));
    // No lock, no transfer.
    fake::clear_calls();
    fake::state().faults.clear();
    // With flock failing, nothing is sent and the buffer keeps its fill.
    fake::state().buses[0].flock_errno = ENOLCK;
    id = Bytes(2, 0xAA);
    EXPECT_EQ(query(0x00, id), KORVAN_E_IO);
    EXPECT_EQ(id, Bytes(2, 0xAA));
    EXPECT_EQ(fake::call_texts(), (Texts{"flock /dev/i2c-0 LOCK_EX"}));
    EXPECT_EQ(err(),
              "KORVAN_Receive: I/O error (address 0x40 behind slot switch 0x70 on /dev/i2c-0) from device 1 "
              "in slot 03h");
    // ENOLCK has no name of its own in the port's table, so only the system's text and the errno
    // number are shown.
    EXPECT_EQ(io(), "/dev/i2c-0: flock LOCK_EX (before the slot byte 03h): No locks available (errno 37)");
}

// ---- the held write of a query ---------------------------------------------------

struct HeldCase {
    const char *what;
    std::function<int32_t()> next;  // the call after a held command byte 0x00
    int32_t status;
    const char *message;  // null: success, texts untouched
    Texts then;           // the transfers of a read that follows
};

TEST_F(I2cDev, AHeldWriteThatNoReadFollows) {
    uint8_t slot = 0, found = 0;
    // Appended to each case's message prefix to form the full expected message.
    const char *kDropped = "a held write to device 1 (stop 0) was not followed by a read and was dropped";
    // Each case follows a held command byte 0x00. Every case but the slot read drops the held
    // write; only the set, another held write, a slot change and a probe report it.
    const HeldCase cases[] = {
        {"a set",
         [] {
             return send_bytes({0x0A, 0x7B, 0x00}, 1);
         },
         KORVAN_E_SEQUENCE,
         "KORVAN_Send: ",
         {"I2C_RDWR /dev/i2c-1: R 0x40 00 00"}},
        {"another held write",
         [] { return send_bytes({0x01}, 0); },
         KORVAN_E_SEQUENCE,
         "KORVAN_Send: ",
         {"I2C_RDWR /dev/i2c-1: R 0x40 00 00"}},
        {"a flush", [] { return KORVAN_Flush_LPT(); }, KORVAN_OK, nullptr, {"I2C_RDWR /dev/i2c-1: R 0x40 00 00"}},
        {"a slot change",
         [] { return KORVAN_SetSlot(0, 1, 0); },
         KORVAN_E_SEQUENCE,
         "KORVAN_SetSlot: ",
         {"I2C_RDWR /dev/i2c-1: R 0x40 00 00"}},
        {"a probe",
         [&] { return KORVAN_Check(1, &found); },
         KORVAN_E_SEQUENCE,
         "KORVAN_Check: ",
         {"I2C_RDWR /dev/i2c-1: R 0x40 00 00"}},
        // Reading the slot is no exchange: the query goes on.
        {"a slot read",
         [&] { return KORVAN_GetSlot(&slot, 1, 0); },
         KORVAN_OK,
         nullptr,
         {"I2C_RDWR /dev/i2c-1: W 0x40 00 | R 0x40 69 96"}},
    };
    for (const HeldCase &c : cases) {
        SCOPED_TRACE(c.what);
        open_ok("/dev/i2c-1");
        // A write of the command byte alone with stop 1 moves the card's pointer to 0x09, so a
        // later plain read shows whether the held 0x00 ever went out.
        ASSERT_EQ(send_bytes({0x09}, 1), KORVAN_OK);
        ASSERT_EQ(send_bytes({0x00}, 0), KORVAN_OK);
        // Clears the record so the case's check covers only what comes after the held write.
        fake::clear_calls();
        uint64_t before = ioctls();
        EXPECT_EQ(c.next(), c.status);
        EXPECT_EQ(ioctls(), before) << "the held write is never sent late";
        // Null for the flush and the slot read: they succeed and leave the texts unchecked.
        if (c.message) {
            EXPECT_EQ(err(), c.message + std::string(kDropped));
            EXPECT_EQ(io(), "held write of 1 byte(s), command 0x00, dropped unsent");
        }
        Bytes two(2);
        // After a dropped write this is a plain read at pointer 0x09, giving 00 00. After the slot
        // read it completes the held query and gets 69 96.
        ASSERT_EQ(KORVAN_Receive(1, two.data(), 2, 1), KORVAN_OK) << err();
        EXPECT_EQ(transfers(), c.then);
        EXPECT_EQ(card_->value(Quantity::AnalogVolt, 1), 0) << "the dropped set never reached the card";
    }
}

// ---- trace ----------------------------------------------------------------------

TEST_F(I2cDev, TheTraceShowsThisPortsExchanges) {
    // The pid in the name keeps concurrent runs apart, and trace_ lets TearDown delete the file.
    trace_ = ::testing::TempDir() + "korvan_i2cdev_trace_" + std::to_string(getpid()) + ".log";
    // Removes any old file so every line read below comes from this run.
    std::remove(trace_.c_str());
    setenv("KORVAN_TRACE", trace_.c_str(), 1);
    open_ok("/dev/i2c-1");
    uint8_t found = 0;
    ASSERT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    Bytes id(2);
    ASSERT_EQ(query(0x00, id), KORVAN_OK);
    // Fails the set only; the probe and query have already passed.
    fake::state().faults = {fake::Fault{.err = ENXIO}};
    EXPECT_EQ(send_bytes({0x0A, 0x7B, 0x00}, 1), KORVAN_E_NO_ACK);

    std::ifstream in(trace_);
    Texts lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The stamp is 27 characters: a 10-character date, T, an 8-character time, a dot, six digits
    // and a space (10+1+8+1+6+1).
    const char *stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6} )";
    const std::string expected[] = {
        "bus=/dev/i2c-1 slot=00h dev=1 probe found=1 stop status=0 ok",
        "bus=/dev/i2c-1 slot=00h dev=1 query W=[00] rstart R=[69 96] stop status=0 ok",
        "bus=/dev/i2c-1 slot=00h dev=1 write W=[0A 7B 00] stop status=3 no acknowledge (/dev/i2c-1: ioctl I2C_RDWR "
        "(write 3 bytes at 0x40): no acknowledge: nothing answered at the address (errno 6, ENXIO))",
    };
    // Exactly three lines: the probe, the query and the failed set. The open wrote none.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_GE(lines[i].size(), 27u);
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 27), std::regex(stamp))) << lines[i];
        // What follows the stamp must match exactly, including the failure's detail text in
        // parentheses.
        EXPECT_EQ(lines[i].substr(27), expected[i]);
    }
}

}  // namespace
