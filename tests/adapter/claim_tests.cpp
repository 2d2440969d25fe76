// A bus held by one process for its life: every other open, claim,
// power-cycle, change and removal of the shared simulated bus is refused
// naming the holder, the holder's own reopen keeps it, and the claim ends
// with the holder, SIGKILL included.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "korvan.h"
#include "korvan_calls.h"
#include "korvan_claim.h"
#include "korvan_simctl.h"
#include "unique_bus.h"

namespace {

using namespace korvan_test;

// This program's name as the kernel keeps it (at most 15 characters), which
// its forked holders share.
std::string own_comm() {
    std::ifstream f("/proc/self/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// A child that opens port, reopens it after claiming when told, and stays
// until killed. Its pid once the claim is taken (or has failed: then the
// child is gone and status holds the claim's result).
class Holder {
public:
    explicit Holder(const std::string &port, bool reopen = false) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int32_t st = open_with(port);
            if (st == KORVAN_OK) st = KORVAN_Claim();
            if (st == KORVAN_OK && reopen) st = KORVAN_Open();
            char c = char(st);
            if (write(fds[1], &c, 1) != 1 || st != KORVAN_OK) _exit(st);
            pause();
            _exit(0);
        }
        close(fds[1]);
        char c = -1;
        if (read(fds[0], &c, 1) != 1) c = -1;
        close(fds[0]);
        claimed_ = c;
    }
    ~Holder() { kill_now(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    pid_t pid() const { return pid_; }
    int claimed() const { return claimed_; }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int claimed_ = -1;
};

class Claim : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("KORVAN_PORT"); }
    std::string port() const { return "sim:shared=" + name_ + ",slot=5"; }
    std::string owner(pid_t pid) const { return own_comm() + " (pid " + std::to_string(pid) + ")"; }
    const std::string name_ = UniqueBusName("claim");
    RemovedAtEnd removed_{name_};
};

TEST_F(Claim, AnotherOpenIsRefusedNamingTheHolderUntilItIsKilled) {
    Holder holder(port());
    ASSERT_EQ(holder.claimed(), KORVAN_OK);
    const std::string path = SegmentFile(name_);
    EXPECT_EQ(open_with(port()), KORVAN_E_BUSY);
    EXPECT_EQ(err(), "KORVAN_Open: shared simulated bus '" + name_ + "' is owned by " + owner(holder.pid()));
    EXPECT_EQ(io(), path + ": claimed by " + owner(holder.pid()) +
                        " for as long as it runs: reach the board through it (tavlo-scpid serves it over SCPI and "
                        "VXI-11, e.g. to pyvisa or lxi scpi), or end it and open again");
    // Refused means closed: nothing reaches the bus.
    uint8_t found = 0;
    EXPECT_EQ(KORVAN_Check(1, &found), KORVAN_E_NOT_OPEN);

    holder.kill_now();
    EXPECT_EQ(open_with(port()), KORVAN_OK) << err() << " / " << io();
    EXPECT_EQ(KORVAN_Check(1, &found), KORVAN_OK);
    EXPECT_EQ(found, 1);
}

TEST_F(Claim, ASecondClaimIsRefusedNamingTheFirstAndTheFirstKeepsItAcrossItsReopen) {
    Holder first(port(), true);
    ASSERT_EQ(first.claimed(), KORVAN_OK);
    Holder second(port());
    EXPECT_EQ(second.claimed(), KORVAN_E_BUSY);
    // A process that opened before the claim was taken is refused at its own claim.
    EXPECT_EQ(open_with(port()), KORVAN_E_BUSY);
    first.kill_now();
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    Holder third(port());
    ASSERT_EQ(third.claimed(), KORVAN_OK);
    EXPECT_EQ(KORVAN_Claim(), KORVAN_E_BUSY);
    EXPECT_EQ(err(), "KORVAN_Claim: shared simulated bus '" + name_ + "' is owned by " + owner(third.pid()));
}

TEST_F(Claim, TheHolderItselfWorksOnAndClaimsAgainWithoutEffect) {
    ASSERT_EQ(open_with(port()), KORVAN_OK);
    ASSERT_EQ(KORVAN_Claim(), KORVAN_OK) << err() << " / " << io();
    ASSERT_EQ(KORVAN_Open(), KORVAN_OK) << err() << " / " << io();
    EXPECT_EQ(KORVAN_Claim(), KORVAN_OK) << err() << " / " << io();
    EXPECT_EQ(query(0x00, 2), (Bytes{0x69, 0x96}));
    // Another process meets the claim.
    Holder other(port());
    EXPECT_EQ(other.claimed(), KORVAN_E_BUSY);
}

TEST_F(Claim, PowerCycleChangeAndRemovalOfAnOwnedBusAreRefused) {
    Holder holder(port());
    ASSERT_EQ(holder.claimed(), KORVAN_OK);
    const std::string owned = "shared simulated bus '" + name_ + "' is owned by " + owner(holder.pid());
    const std::string cause = " (" + SegmentFile(name_) + ": claimed by " + owner(holder.pid()) +
                              " for as long as it runs: reach the board through it (tavlo-scpid serves it over "
                              "SCPI and VXI-11, e.g. to pyvisa or lxi scpi), or end it and open again)";
    std::string message;
    EXPECT_EQ(korvan::sim::RemoveSharedBus(name_, message), KORVAN_E_BUSY);
    EXPECT_EQ(message, owned + ": not removed" + cause);
    EXPECT_EQ(korvan::sim::SetSharedBus(name_, "temp=90", message), KORVAN_E_BUSY);
    EXPECT_EQ(message, owned + ": not changed" + cause);
    EXPECT_EQ(korvan::sim::ResetSharedBus(name_, message), KORVAN_E_BUSY);
    EXPECT_EQ(message, owned + ": not power-cycled" + cause);
    EXPECT_TRUE(korvan::sim::SharedBusCreated(name_).has_value());

    holder.kill_now();
    EXPECT_EQ(korvan::sim::SetSharedBus(name_, "temp=90", message), KORVAN_OK) << message;
    EXPECT_EQ(korvan::sim::RemoveSharedBus(name_, message), KORVAN_OK) << message;
    EXPECT_FALSE(korvan::sim::SharedBusCreated(name_).has_value());
}

TEST_F(Claim, TheClaimEndsWithinASecondOfAnyEnd) {
    for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
        Holder holder(port());
        ASSERT_EQ(holder.claimed(), KORVAN_OK);
        ASSERT_EQ(open_with(port()), KORVAN_E_BUSY);
        kill(holder.pid(), sig);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        int32_t st = KORVAN_E_BUSY;
        while (st == KORVAN_E_BUSY && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            st = open_with(port());
        }
        EXPECT_EQ(st, KORVAN_OK) << "after signal " << sig << ": " << err();
    }
}

TEST_F(Claim, AClaimLeavesANoteForOtherUsersThatGoesWithItsHolder) {
    // Readable by everyone whatever the holder's umask (a service's is 0077).
    mode_t saved = umask(077);
    Holder holder(port());
    umask(saved);
    ASSERT_EQ(holder.claimed(), KORVAN_OK);
    struct stat st {};
    ASSERT_EQ(stat(ClaimNoteFile(name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    // A killed holder leaves it behind, without a claim: this user's next open removes it.
    holder.kill_now();
    ASSERT_EQ(stat(ClaimNoteFile(name_).c_str(), &st), 0);
    ASSERT_EQ(open_with(port()), KORVAN_OK) << err();
    EXPECT_NE(stat(ClaimNoteFile(name_).c_str(), &st), 0);
    // A holder that ends by exit() takes it away itself.
    pid_t child = fork();
    if (child == 0)
        exit(open_with(port()) == KORVAN_OK && KORVAN_Claim() == KORVAN_OK &&
                     access(ClaimNoteFile(name_).c_str(), F_OK) == 0
                 ? 0
                 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not claim with a note";
    EXPECT_NE(stat(ClaimNoteFile(name_).c_str(), &st), 0);
}

TEST(ClaimWithoutASharedBus, NotOpenIsRefusedAPrivateBusIsOwnAlready) {
    // A failed open leaves the adapter closed.
    ASSERT_EQ(open_with("nosuchport"), KORVAN_E_UNKNOWN_PORT);
    EXPECT_EQ(KORVAN_Claim(), KORVAN_E_NOT_OPEN);
    EXPECT_EQ(err(), "KORVAN_Claim: not open");
    EXPECT_EQ(io(), "no bus access: KORVAN_Open has not succeeded");
    ASSERT_EQ(open_with("sim:slot=5"), KORVAN_OK);
    EXPECT_EQ(KORVAN_Claim(), KORVAN_OK);
    unsetenv("KORVAN_PORT");
}

}  // namespace
