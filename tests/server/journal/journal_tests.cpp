// The journal as the instrument core keeps it: every setting with the client that made it and what it had
// before, a trip's sweep as the protection's, locks and protection settings; and its writer: a full queue drops
// ordinary entries (and says how many) but never safety ones.
#include "instrument/instrument.h"
#include "journal/journal.h"

#include "tavlo_common/board.h"
#include "tavlo_common/board_memory.h"
#include "tavlo_journal/journal_text.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace common = tavlo::common;
namespace journal = tavlo::journal;
using tavlo::server::Client;
using tavlo::server::FrontEnd;
using tavlo::server::Instrument;
using tavlo::server::Journal;

namespace {

// Each test gets its own temporary directory for the journal file, the simulated adapter on slot 5
// (the slot every Instrument and apply below names), and limit keeping switched on; TearDown
// undoes both.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so tmpl then names the created directory; a null
        // return stops the test before dir is used.
        char tmpl[] = "/tmp/tavlo-journal-core-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        common::open_adapter(std::string("sim:slot=5"));
        common::memory::keep_limits(true);  // as the server: the bus's one writer
    }
    void TearDown() override {
        // Switched back off so that later tests in the same process do not start with it on.
        common::memory::keep_limits(false);
        std::filesystem::remove_all(dir);
    }

    // The file sits inside this test's directory, so no two tests share a journal; every other
    // option keeps its default.
    Journal::Options options() { return {.path = journal::file_in(dir)}; }

    // Every entry committed so far, as "who | what" lines.
    static std::vector<std::string> lines(Instrument &in) {
        std::vector<std::string> out;
        // One page at the largest limit; these tests write few enough entries that a single page
        // returns all of them.
        for (const journal::Entry &e : in.journal_page({.limit = journal::kMaxPage}).entries)
            out.push_back(journal::who_text(e) + " | " + journal::what_text(e));
        return out;
    }

    void set(Instrument &in, const Client &client, common::Kind kind, unsigned channel, const char *name, double v) {
        // The change handed to apply (change_of) is what the journal records, while the lambda
        // performs the setting itself on slot 5 and the given channel.
        const common::Quantity &q = *common::find_quantity(kind, name);
        in.apply(client, 5, Instrument::change_of(q, v), "apply_settings",
                 [&] { common::apply(5, kind, {channel}, {{&q, v}}); });
    }

    std::string dir;
    boost::asio::io_context io;
};

// The expected lines show how who_text renders these clients: the front end, the client's text,
// and for the link client "link 7" from its third field.
const Client kLocal{FrontEnd::Local, "user ann pid 42", 0};
const Client kLink{FrontEnd::Vxi11, "10.0.0.7", 7};

TEST_F(JournalTest, EachSettingWithWhoMadeItAndWhatItHadBefore) {
    Instrument in(io, 5, false);
    in.keep_journal(std::make_unique<Journal>(options()));
    set(in, kLocal, common::Kind::Analog, 2, "volt", 1.5);
    set(in, kLocal, common::Kind::Analog, 2, "volt", 2);  // the before now kept, not read
    set(in, kLink, common::Kind::Power, 1, "on", 1);
    ASSERT_TRUE(in.lock(kLink));
    ASSERT_TRUE(in.lock(kLink));  // held already: no second entry
    ASSERT_TRUE(in.unlock(kLink));
    // The expected line shows the delay going from 60 s to 30 s, so 60 s is the value it had
    // before.
    in.set_watchdog_delay(kLink, 30);
    in.set_temperature_limit(kLink, 70);
    // The analog volt settings made above produce no entry here; only the power channel that was
    // on is written.
    in.off(kLocal, 5);  // says only what was on
    EXPECT_EQ(lines(in), (std::vector<std::string>{
                             "local user ann pid 42 | analog 2 volt 0.00 V -> 1.50 V",
                             "local user ann pid 42 | analog 2 volt 1.50 V -> 2.00 V",
                             "vxi11 10.0.0.7 link 7 | power 1 on off -> on",
                             "vxi11 10.0.0.7 link 7 | lock",
                             "vxi11 10.0.0.7 link 7 | unlock",
                             "vxi11 10.0.0.7 link 7 | protection watchdog_delay 60 s -> 30 s",
                             "vxi11 10.0.0.7 link 7 | protection temperature_limit off -> 70.0 C",
                             "local user ann pid 42 | power 1 on on -> off",
                         }));
}

// After the digital channel is switched on, a 1 s watchdog with no later command trips the
// protection, whose sweep and trip entries are written as "protection", not as any client.
TEST_F(JournalTest, ATripsSweepIsTheProtectionsAndItsClearTheClients) {
    Instrument in(io, 5, false);
    in.keep_journal(std::make_unique<Journal>(options()));
    set(in, kLocal, common::Kind::Digital, 3, "on", 1);
    in.protection_of_server().add_slot(5);
    in.set_watchdog_delay(kLocal, 1);
    in.set_watchdog(kLocal, true);
    // 1300 ms is longer than the 1 s watchdog delay, and no command arrives meanwhile, so the trip
    // happens inside this run.
    io.run_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(in.protection().tripped());
    in.clear_trip(kLocal);
    in.clear_trip(kLocal);  // nothing latched: nothing to say
    std::vector<std::string> got = lines(in);
    // Six entries: the digital setting, the delay, the watchdog switch, the sweep, the trip and
    // the first clear; the second clear adds none.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3], "protection | digital 3 on on -> off: WDOG");
    // rfind at position 0 tests only that the line starts with this text; whatever follows it is
    // not checked.
    EXPECT_EQ(got[4].rfind("protection | trip: protection tripped, WDOG: no command from any client for 1 s", 0), 0u)
        << got[4];
    EXPECT_EQ(got[5], "local user ann pid 42 | clear: trip cleared (was WDOG)");
}

// With three slots, entries 0 to 2 are queued and 3 and 4 are dropped; the trip, added as safety,
// is kept regardless, and the drop notice is committed after it.
TEST_F(JournalTest, AFullQueueDropsOrdinaryEntriesSaysHowManyAndKeepsSafetyOnes) {
    Journal::Options o = options();
    o.max_queued = 3;
    o.commit_interval = std::chrono::milliseconds(60000);  // nothing commits until the sync below
    Journal j(o);
    for (int i = 0; i < 5; ++i) j.add({.event = "change", .front_end = "raw", .detail = std::to_string(i)});
    j.add({.event = "trip", .front_end = "protection"}, true);
    EXPECT_EQ(j.dropped(), 2u);
    ASSERT_TRUE(j.sync(std::chrono::seconds(5)));
    // The 60 s interval never elapses, so the sync commits everything as a single batch.
    EXPECT_EQ(j.commits(), 1u);  // one batch
    std::vector<std::string> got;
    for (const journal::Entry &e : j.query({}).entries) got.push_back(journal::what_text(e));
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "trip",
                                             "dropped: 2 entries dropped: the journal's queue was full"}));
}

// Destroying the Journal commits what is still queued even though the commit interval has not
// passed; a reader opened afterwards then finds the entry.
TEST_F(JournalTest, WhatIsQueuedIsCommittedAtTheEnd) {
    Journal::Options o = options();
    o.commit_interval = std::chrono::milliseconds(60000);
    {
        Journal j(o);
        j.add({.event = "exit", .front_end = "server"}, true);
    }
    auto db = journal::Database::open_reader(o.path);
    ASSERT_EQ(db.query({}).entries.size(), 1u);
}

// A missing parent directory must raise common::Error whose message names the full path followed
// by "cannot open".
TEST_F(JournalTest, AStateDirectoryThatCannotHoldTheFileIsRefusedNamingIt) {
    try {
        Journal j({.path = dir + "/missing/journal.db"});
        FAIL() << "opened";
    } catch (const common::Error &e) {
        EXPECT_NE(std::string(e.what()).find(dir + "/missing/journal.db: cannot open"), std::string::npos) << e.what();
    }
}

}  // namespace
