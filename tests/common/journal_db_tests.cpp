// The journal's file and texts: filters and pages, retention by age and by size, a reader that never writes,
// times and channels as users type them, entries as CSV.
#include "tavlo_journal/journal_db.h"
#include "tavlo_journal/journal_text.h"

#include "tavlo_common/error.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace journal = tavlo::journal;
namespace common = tavlo::common;

namespace {

// Builds a complete "change" entry in which only the time, kind, channel, quantity and
// before/after values vary. Front end, client and slot (always 5) are fixed, so entries made here
// differ only in what each test passes.
journal::Entry change(double t, const char *kind, int channel, const char *quantity, double before, double after) {
    journal::Entry e;
    e.t = t;
    e.event = "change";
    e.front_end = "local";
    e.client = "user ann pid 42";
    e.slot = 5;
    e.kind = kind;
    e.channel = channel;
    e.quantity = quantity;
    e.before = before;
    e.after = after;
    return e;
}

// A folder of its own for each test, removed afterwards.
class JournalDbTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX suffix in place and creates the folder, which is why the
    // template is a writable array. If it fails, the ASSERT stops the test before it uses an empty
    // dir.
    void SetUp() override {
        char tmpl[] = "/tmp/tavlo-journal-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // path is derived from dir through file_in, so dir must be assigned first.
        path = journal::file_in(dir);
    }
    // remove_all deletes the folder together with any files the database left beside its main
    // file, so no test sees another test's journal.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Reduces a page to its ids in page order, so expectations compare plain vectors and also
    // check ordering.
    static std::vector<int64_t> ids(const journal::Page &page) {
        std::vector<int64_t> out;
        for (const auto &e : page.entries) out.push_back(e.id);
        return out;
    }

    std::string dir, path;
};

// Ids 1..6 at t = 100..600: analog 1, analog 2, power 1, digital 3, a trip (no channel), analog 1.
std::vector<journal::Entry> fixture() {
    // The trip has no kind, channel or quantity. Because it is fifth in the batch, it receives id
    // 5, and no channel filter can ever select it.
    journal::Entry trip;
    trip.t = 500;
    trip.event = "trip";
    trip.front_end = "protection";
    trip.detail = "WDOG";
    return {change(100, "analog", 1, "volt", 0, 1.5), change(200, "analog", 2, "on", 0, 1),
            change(300, "power", 1, "curr", 0, 0.25),  change(400, "digital", 3, "on", 1, 0),
            trip,                                      change(600, "analog", 1, "volt", 1.5, 2)};
}

// Every case queries the same six entries, and the expected ids follow from the fixture times. For
// example, the window since 200 until 500 keeps t 200, 300 and 400 (ids 2, 3, 4): since is
// inclusive and until is exclusive, so the trip at 500 drops out.
TEST_F(JournalDbTest, FiltersSelectByTimeAndChannel) {
    auto db = journal::Database::open_writer(path);
    db.insert(fixture());
    using K = common::Kind;
    struct Case {
        const char *what;
        journal::Filter filter;
        std::vector<int64_t> ids;
    };
    // An empty channel list selects every channel of that kind, and several channel filters match
    // if any one does. In "channel and time", analog 1 or 2 from t 150 keeps ids 2 and 6, while id
    // 1 at t 100 falls before since.
    const Case cases[] = {
        {"everything", {}, {1, 2, 3, 4, 5, 6}},
        {"since, inclusive", {.since = 300}, {3, 4, 5, 6}},
        {"until, exclusive", {.until = 300}, {1, 2}},
        {"a window", {.since = 200, .until = 500}, {2, 3, 4}},
        {"one channel", {.channels = {{K::Analog, {1}}}}, {1, 6}},
        {"a whole kind", {.channels = {{K::Analog, {}}}}, {1, 2, 6}},
        {"two filters, either", {.channels = {{K::Power, {1}}, {K::Digital, {3}}}}, {3, 4}},
        {"a channel not there", {.channels = {{K::Power, {4}}}}, {}},
        {"channel and time", {.since = 150, .channels = {{K::Analog, {1, 2}}}}, {2, 6}},
        {"newest first", {.newest_first = true}, {6, 5, 4, 3, 2, 1}},
    };
    // Streaming the label into the failure message names the row that failed.
    for (const Case &c : cases) EXPECT_EQ(ids(db.query(c.filter)), c.ids) << c.what;
}

// after_id continues forward past an id and before_id continues backward before one. more reports
// whether further entries lie beyond the page in its direction.
TEST_F(JournalDbTest, PagesFollowTheirCursorBothWays) {
    auto db = journal::Database::open_writer(path);
    db.insert(fixture());
    // A limit of 4 out of 6 entries leaves ids 5 and 6 unread, so more is true.
    journal::Page first = db.query({.limit = 4});
    EXPECT_EQ(ids(first), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(first.more);
    // The forward page after id 4 holds the last two entries, so more becomes false.
    journal::Page second = db.query({.after_id = 4, .limit = 4});
    EXPECT_EQ(ids(second), (std::vector<int64_t>{5, 6}));
    EXPECT_FALSE(second.more);
    journal::Page newest = db.query({.newest_first = true, .limit = 2});
    EXPECT_EQ(ids(newest), (std::vector<int64_t>{6, 5}));
    EXPECT_TRUE(newest.more);
    // Continuing the newest-first walk from id 5 gives the next two older entries, 4 and 3.
    EXPECT_EQ(ids(db.query({.before_id = 5, .newest_first = true, .limit = 2})), (std::vector<int64_t>{4, 3}));
    // A limit beyond the largest page is the largest page.
    EXPECT_FALSE(db.query({.limit = 100000}).more);
}

TEST_F(JournalDbTest, EveryFieldReadsBackAsWritten) {
    auto db = journal::Database::open_writer(path);
    // The fraction .125 is exact in binary, so the exact double comparison holds and the CSV time
    // shows the same milliseconds.
    journal::Entry e = change(1797154320.125, "power", 2, "currmax", 0.5, 0.75);
    e.front_end = "vxi11";
    e.client = "127.0.0.1";
    e.link = 3;
    // The quotes and comma force CSV quoting: the field is wrapped in quotes and each inner quote
    // is doubled, as the expected row shows.
    e.detail = "a \"quoted\", text";
    journal::Entry bare;
    bare.t = 1797154321;
    bare.event = "start";
    bare.front_end = "server";
    db.insert({e, bare});
    auto page = db.query({});
    ASSERT_EQ(page.entries.size(), 2u);
    const journal::Entry &r = page.entries[0];
    EXPECT_DOUBLE_EQ(r.t, e.t);
    EXPECT_EQ(journal::who_text(r), "vxi11 127.0.0.1 link 3");
    // For a power currmax change, what_text prints the before and after values with three decimals
    // and a unit, then the detail after a colon.
    EXPECT_EQ(journal::what_text(r), "power 2 currmax 0.500 A -> 0.750 A: a \"quoted\", text");
    // The column order is id, UTC time with milliseconds, event, front end, client, link, slot,
    // kind, channel, quantity, before, after, detail. The row ends in a newline.
    EXPECT_EQ(journal::csv_row(r), "1,2026-12-13T09:32:00.125Z,change,vxi11,127.0.0.1,3,5,power,2,currmax,0.5,0.75,"
                                   "\"a \"\"quoted\"\", text\"\n");
    const journal::Entry &b = page.entries[1];
    EXPECT_FALSE(b.slot || b.channel || b.link || b.before || b.after);
    // An entry with no change prints only its time, front end and event, separated by two spaces.
    EXPECT_EQ(journal::plain_line(b), "2026-12-13T09:32:01.000Z  server  start\n");
    // JSON there and back, as the local socket carries a page.
    journal::Page back = journal::page_from_json(nlohmann::json::parse(journal::page_json(page).dump()));
    ASSERT_EQ(back.entries.size(), 2u);
    // Comparing whole CSV rows checks every field after the JSON round trip in one expectation.
    EXPECT_EQ(journal::csv_row(back.entries[0]), journal::csv_row(r));
    EXPECT_EQ(journal::csv_row(back.entries[1]), journal::csv_row(b));
}

TEST_F(JournalDbTest, RetentionByAgeRemovesOnlyOlderEntries) {
    auto db = journal::Database::open_writer(path);
    db.insert(fixture());
    // The cutoff is now minus max_age_s, 600 − 350 = 250. The 1 GiB size bound is far above six
    // entries, so only age decides.
    journal::Retention keep{.max_age_s = 350, .max_bytes = 1ull << 30};
    EXPECT_EQ(db.prune(600, keep), 2u);  // t 100 and 200 are older than 250; 300 is not
    EXPECT_EQ(ids(db.query({})), (std::vector<int64_t>{3, 4, 5, 6}));
    // Pruning again at the same now finds nothing older than the cutoff and reports zero removed.
    EXPECT_EQ(db.prune(600, keep), 0u);
}

TEST_F(JournalDbTest, RetentionBySizeKeepsTheNewestWithinTheSize) {
    auto db = journal::Database::open_writer(path);
    std::vector<journal::Entry> batch;
    // Times 1000..20999 give ids 1..20000. Channels and values vary so that rows are not all
    // alike.
    for (int i = 0; i < 20000; ++i) batch.push_back(change(1000 + i, "analog", 1 + i % 8, "volt", i % 10, i % 7));
    db.insert(batch);
    uint64_t full = db.used_bytes();
    // The file must be large enough that half of it still holds many entries, otherwise the counts
    // below say little.
    ASSERT_GT(full, 1000000u);
    // An age of 1e9 seconds removes nothing at now 21000, so only the byte bound prunes.
    journal::Retention keep{.max_age_s = 1e9, .max_bytes = full / 2};
    size_t removed = db.prune(21000, keep);
    EXPECT_GT(removed, 10000u);
    EXPECT_LE(db.used_bytes(), keep.max_bytes);
    journal::Page newest = db.query({.newest_first = true, .limit = 1});
    ASSERT_EQ(newest.entries.size(), 1u);
    // The newest id survives because size pruning removes from the oldest end.
    EXPECT_EQ(newest.entries[0].id, 20000);
    journal::Page oldest = db.query({.limit = 1});
    // Removal takes the oldest entries first and ids are consecutive, so the first survivor is
    // removed + 1. For example, 11000 removed leaves id 11001 first.
    EXPECT_EQ(oldest.entries[0].id, int64_t(removed) + 1);
    // New entries take the freed pages: the file does not grow past what it was.
    uint64_t file = std::filesystem::file_size(path);
    // The 2000 reinserted entries get new ids. The test expects them to fit in space pruning
    // freed, with no file growth.
    db.insert(std::vector<journal::Entry>(batch.begin(), batch.begin() + 2000));
    EXPECT_LE(std::filesystem::file_size(path), file);
}

// A reader opened on a missing file must throw an Error that names the path and must leave no file
// behind. On an existing file it may query but not insert, and a refused insert leaves all six
// entries.
TEST_F(JournalDbTest, AReaderNeverMakesOrChangesTheFile) {
    try {
        journal::Database::open_reader(path);
        FAIL() << "a missing file opened";
    } catch (const common::Error &e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        // The block ends the writer's lifetime before the reader opens the same file.
        auto db = journal::Database::open_writer(path);
        db.insert(fixture());
    }
    auto reader = journal::Database::open_reader(path);
    EXPECT_EQ(reader.query({}).entries.size(), 6u);
    EXPECT_THROW(reader.insert(fixture()), common::Error);
    EXPECT_EQ(reader.query({}).entries.size(), 6u);
}

// Setting TZ to UTC and calling tzset makes forms without an offset, such as a bare date or a time
// with a space, read as UTC. This keeps the expected values fixed whatever zone the test runs in.
TEST(JournalText, TimesAsUsersTypeThem) {
    const double now = 1797154320;  // 2026-12-13T09:32:00Z
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char *text;
        double t;
    };
    // A date alone means midnight of that day, which is now less 9 h 32 min. A relative amount
    // with or without a leading minus both count back from now, and @ takes epoch seconds.
    const Case good[] = {
        {"2026-12-13T09:32:00Z", now},        {"2026-12-13T09:32:00.5Z", now + 0.5},
        {"2026-12-13T10:32:00+01:00", now},   {"2026-12-13T04:32:00-05:00", now},
        {"2026-12-13 09:32", now},            {"2026-12-13", now - (9 * 3600 + 32 * 60)},
        {"10m", now - 600},                   {"-2h", now - 7200},
        {"7d", now - 7 * 86400},              {"30s", now - 30},
        {"now", now},                         {"@1797154320", now},
    };
    // The option name is passed only so that error messages can quote it.
    for (const Case &c : good) EXPECT_DOUBLE_EQ(journal::parse_time(c.text, now, "--since"), c.t) << c.text;
    // Each of these must throw a Syntax fault whose message quotes the option and the rejected
    // text. This covers a number without a unit, a unit without a number, out-of-range fields, a
    // short offset, trailing text, and an amount too large for a double.
    for (const char *bad : {"", "yesterday", "2026-13-01", "2026-12-13T25:00", "2026-12-13T09:32:00+1", "10",
                            "10x", "m", "@", "@-5", "2026-12-13T09:32:00Zjunk", "1e400d"}) {
        try {
            journal::parse_time(bad, now, "--since");
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const common::Error &e) {
            EXPECT_EQ(e.fault(), common::Fault::Syntax);
            EXPECT_NE(std::string(e.what()).find("bad --since \"" + std::string(bad) + "\""), std::string::npos)
                << e.what();
        }
    }
    // iso_time rounds to milliseconds, so 0.9996 carries into the next whole second and prints
    // .000.
    EXPECT_EQ(journal::iso_time(now + 0.9996), "2026-12-13T09:32:01.000Z");
}

TEST(JournalText, ChannelFiltersAsTyped) {
    using K = common::Kind;
    // A kind word starts a filter and the number words after it add channels. "1-2,4" expands to
    // 1, 2, 4, and a kind followed by no numbers means all of its channels.
    auto words = journal::parse_channel_words({"analog", "3", "power", "1-2,4", "digital"});
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].kind, K::Analog);
    EXPECT_EQ(words[0].channels, std::vector<unsigned>{3});
    EXPECT_EQ(words[1].channels, (std::vector<unsigned>{1, 2, 4}));
    EXPECT_TRUE(words[2].channels.empty());
    // A number with no kind before it is refused, and so is channel 0.
    EXPECT_THROW(journal::parse_channel_words({"3"}), common::Error);
    EXPECT_THROW(journal::parse_channel_words({"analog", "0"}), common::Error);
    // The kind:list form yields one filter, and an unknown kind word throws.
    auto one = journal::parse_channel_filter("power:2");
    EXPECT_EQ(one.kind, K::Power);
    EXPECT_EQ(one.channels, std::vector<unsigned>{2});
    EXPECT_THROW(journal::parse_channel_filter("heater:1"), common::Error);
    // The filter through the local socket, there and back; a document of another shape is refused.
    journal::Filter f{.since = 5, .channels = {one}, .after_id = 9, .limit = 7};
    journal::Filter back = journal::filter_from_json(journal::filter_json(f));
    EXPECT_EQ(back.since, 5);
    EXPECT_EQ(back.after_id, 9);
    EXPECT_EQ(back.limit, 7u);
    ASSERT_EQ(back.channels.size(), 1u);
    EXPECT_EQ(back.channels[0].channels, std::vector<unsigned>{2});
    // A document whose field has the wrong type, or whose channel filter names an unknown kind, is
    // refused rather than partly read.
    EXPECT_THROW(journal::filter_from_json(nlohmann::json{{"limit", "many"}}), common::Error);
    EXPECT_THROW(journal::filter_from_json(nlohmann::json{{"channels", {{{"kind", "heater"}}}}}), common::Error);
}

}  // namespace
