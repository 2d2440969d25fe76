// Sequences: names, lists, the check before anything moves, the step plan, the file, and runs on private simulated
// buses paced by a fake clock (no test sleeps).
#include "tavlo_common/board.h"
#include "tavlo_common/sequence.h"
#include "tavlo_common/sequence_file.h"
#include "tavlo_common/sequence_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tc = tavlo::common;
using namespace std::chrono_literals;
using tc::Fault;
using tc::Kind;

namespace {

// Runs f and returns the tc::Error it throws; any other exception type passes through. If nothing
// is thrown, the test is marked failed without stopping, and a Syntax error reading "none" is
// returned so the caller's message checks fail as well instead of reading a missing error.
template <class F> tc::Error error_of(F f) {
    try {
        f();
    } catch (const tc::Error &e) {
        return e;
    }
    ADD_FAILURE() << "no error thrown";
    return tc::Error(Fault::Syntax, "none");
}

// Quantities are found by kind and name and compared as pointers, so n.quantity must be the very
// entry returned for Kind::Power "curr".
const tc::Quantity *q(Kind kind, const char *name) { return tc::find_quantity(kind, name); }

// One step's setting: kind, channel, and the named quantity with its value.
tc::StepSetting set(Kind kind, unsigned channel, const char *name, double value) {
    return {kind, channel, {q(kind, name), value}};
}

// Time passes only when the run waits: each wait jumps to its end.
class FakeClock : public tc::SequenceControl {
public:
    Clock::time_point now() const override { return t; }
    // Time never runs backward: a deadline already past leaves t as it is, and a later one sets t
    // to it, e.g. t=250ms waiting until 750ms gives t=750ms. A false return, once aborted, tells
    // the run to stop at this wait.
    bool wait_until(Clock::time_point until) override {
        if (until > t) t = until;
        return !aborted();
    }
    // Starts at the clock's epoch; the runs below measure clock.t - start, and an unchanged t
    // shows that no wait took place.
    Clock::time_point t{};
};

TEST(SequenceNames, ParseAndRefuse) {
    tc::SettingName n = tc::parse_setting_name("power2.curr");
    EXPECT_EQ(n.kind, Kind::Power);
    EXPECT_EQ(n.channel, 2u);
    EXPECT_EQ(n.quantity, q(Kind::Power, "curr"));
    EXPECT_EQ(tc::setting_name(Kind::Digital, 3, *q(Kind::Digital, "on")), "digital3.on");
    struct Case {
        const char *text, *message;
    };
    // Each malformed name is refused as a Syntax fault with the exact message that explains the
    // rule it broke.
    for (const Case &c : {
             Case{"analog1", "bad setting name \"analog1\": expected <kind><channel>.<setting>, e.g. analog1.volt"},
             Case{"relay1.on", "bad setting name \"relay1.on\": kinds are analog, power and digital"},
             Case{"analog0.volt", "bad setting name \"analog0.volt\": channels are numbered from 1"},
             Case{"digital1.volt", "bad setting name \"digital1.volt\": digital settings are on"},
         }) {
        tc::Error e = error_of([&] { tc::parse_setting_name(c.text); });
        EXPECT_EQ(e.fault(), Fault::Syntax);
        EXPECT_STREQ(e.what(), c.message);
    }
}

TEST(SequenceLists, EqualLengthsAndOneDwellStretches) {
    std::vector<tc::SettingList> lists{{Kind::Analog, 1, q(Kind::Analog, "volt"), {1, 2, 3}},
                                       {Kind::Analog, 1, q(Kind::Analog, "on"), {1, 1, 0}}};
    // Step i takes the i-th value of every list, with settings in list order; a dwell list of one
    // value applies to every step. So steps[1].settings[0] is volt=2, and steps[2].settings[1] is
    // on=0.
    auto steps = tc::steps_from_lists(lists, {0.5});
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_DOUBLE_EQ(steps[2].dwell_s, 0.5);
    EXPECT_DOUBLE_EQ(steps[1].settings[0].setting.value, 2.0);
    EXPECT_DOUBLE_EQ(steps[2].settings[1].setting.value, 0.0);

    // The on list now has 2 values against volt's 3; the message names both lists and their
    // lengths.
    lists[1].values.pop_back();
    EXPECT_STREQ(error_of([&] { tc::steps_from_lists(lists, {0.5}); }).what(),
                 "lists of different lengths: analog1.volt has 3 points, analog1.on has 2");
    lists[1].values.push_back(0);
    // A dwell list must have either 1 value or the same length as the others, and 2 is neither.
    EXPECT_STREQ(error_of([&] { tc::steps_from_lists(lists, {0.5, 1}); }).what(),
                 "lists of different lengths: the dwell list has 2 points, the others 3");
    // No lists at all is a Refused fault, not a Syntax one.
    EXPECT_EQ(error_of([&] { tc::steps_from_lists({}, {0.5}); }).fault(), Fault::Refused);
}

// The plan adds whole nanoseconds: 10,000 steps of 1 ms end at exactly 10 s.
TEST(SequencePlan, NoDrift) {
    // Steps of 1 ms and 0.1 ms repeated 5000 times: offset(n) is when 0-based step n starts, so
    // offset(2) = 1 + 0.1 ms, offset(9999) is 4999 whole passes of 1.1 ms plus the first step, and
    // length is 5000 x 1.1 ms = 5500 ms.
    tc::Sequence seq;
    seq.steps = {{0.001, {}}, {0.0001, {}}};
    seq.count = 5000;
    tc::SequencePlan plan(seq);
    EXPECT_EQ(plan.total_steps(), 10000u);
    EXPECT_EQ(plan.offset(1), 1ms);
    EXPECT_EQ(plan.offset(2), 1100us);
    EXPECT_EQ(plan.offset(9999), 4999 * 1100us + 1ms);
    EXPECT_EQ(plan.length(), 5500ms);
    // With no count the sequence repeats until aborted, so its plan has no length.
    seq.count.reset();
    EXPECT_FALSE(tc::SequencePlan(seq).length().has_value());
}

class SequenceBoard : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared before the adapter is opened, so every test here starts without TAVLO_SLOT set.
        unsetenv("TAVLO_SLOT");
        // A private simulated board in slot 5 with 2 analog, 1 power and 2 digital channels; the
        // cases below depend on these counts, e.g. power channel 2 does not exist.
        tc::open_adapter("sim:slot=5,analog=2,power=1,digital=2");
    }
    // Reads one channel of slot 5; at(0) throws if the reading comes back empty.
    tc::ChannelReading read(Kind kind, unsigned ch) { return tc::read_channels(5, kind, {ch}).at(0); }
    // The check starts from the board's present state as read for this sequence, then follows each
    // step's changes to the limits.
    void check(const tc::Sequence &seq) { tc::check_sequence(seq, tc::read_basis(5, seq)); }
};

// Every refusal names the step, the channel and the limit; lists of channels' limits as the steps change them.
TEST_F(SequenceBoard, CheckRefusesNamingTheStep) {
    struct Case {
        std::vector<tc::SequenceStep> steps;
        std::optional<uint64_t> count;
        const char *message;  // nullptr: accepted
    };
    const Case cases[] = {
        {{{0.01, {set(Kind::Analog, 1, "volt", 5)}}, {0.01, {set(Kind::Analog, 1, "volt", 12)}}}, 1,
         "step 2: analog channel 1: volt=12.00 V is outside the board's limits -10.00..10.00 V"},
        {{{0.01, {set(Kind::Analog, 1, "max", 3)}}, {0.01, {set(Kind::Analog, 1, "volt", 4)}}}, 1,
         "step 2: analog channel 1: volt=4.00 V is outside the channel's limits -10.00..3.00 V (min..max)"},
        // Raised in the same step: allowed.
        {{{0.01, {set(Kind::Analog, 1, "max", 3)}}, {0.01, {set(Kind::Analog, 1, "volt", 4), set(Kind::Analog, 1, "max", 5)}}},
         1, nullptr},
        // Step 1 is fine from the board's limits, not from the 2nd pass's (step 2 left max at 1 V).
        {{{0.01, {set(Kind::Analog, 1, "volt", 2)}}, {0.01, {set(Kind::Analog, 1, "volt", 0), set(Kind::Analog, 1, "max", 1)}}},
         2, "step 1: analog channel 1: volt=2.00 V is outside the channel's limits -10.00..1.00 V (min..max)"},
        {{{0.01, {set(Kind::Analog, 1, "volt", 2)}}, {0.01, {set(Kind::Analog, 1, "volt", 0), set(Kind::Analog, 1, "max", 1)}}},
         1, nullptr},
        {{{0.01, {set(Kind::Power, 2, "volt", 1)}}}, 1, "step 1: no power channel 2: the board has power channels 1..1"},
        {{{0.01, {set(Kind::Digital, 1, "on", 1)}}, {0.0009, {set(Kind::Power, 1, "volt", 1), set(Kind::Power, 1, "on", 1)}}},
         1, "step 2: dwell 0.0009 s is below the 0.001 s its 2 bus writes take"},
        {{{0.01, {set(Kind::Analog, 1, "volt", 1)}}}, 0, "a count of 0 runs nothing"},
        {{}, 1, "the sequence has no steps"},
        {{{0, {}}, {0, {}}}, std::nullopt, "a sequence that repeats until aborted needs a dwell"},
        {{{0, {}}, {0, {}}}, 3, nullptr},
        {{{0.01, {set(Kind::Analog, 1, "volt", 1), set(Kind::Analog, 1, "volt", 2)}}}, 1,
         "step 1: analog1.volt is given twice"},
    };
    // Each case is checked on a fresh Sequence: accepted ones must not throw, and refused ones
    // must match their message exactly.
    for (const Case &c : cases) {
        tc::Sequence seq;
        seq.steps = c.steps;
        seq.count = c.count;
        if (!c.message) {
            EXPECT_NO_THROW(check(seq));
            continue;
        }
        tc::Error e = error_of([&] { check(seq); });
        EXPECT_STREQ(e.what(), c.message);
    }
    // The refusal carries what was refused, for tools that word it their own way.
    tc::Sequence seq;
    // 9 A on power channel 1 is refused, and refusal() keeps the quantity name and the value apart
    // from the message text.
    seq.steps = {{0.01, {set(Kind::Power, 1, "curr", 9)}}};
    tc::Error e = error_of([&] { check(seq); });
    ASSERT_TRUE(e.refusal().has_value());
    EXPECT_EQ(e.refusal()->quantity, "curr");
    EXPECT_DOUBLE_EQ(e.refusal()->value, 9.0);
}

// A refused run writes nothing, not even its good first step.
TEST_F(SequenceBoard, RefusedRunWritesNothing) {
    // Step 1 is valid, but step 2's 11 V lies outside the board's -10..10 V, so the run is refused
    // before any write: volt and on stay 0.
    tc::Sequence seq;
    seq.steps = {{0.01, {set(Kind::Analog, 1, "volt", 3), set(Kind::Analog, 1, "on", 1)}},
                 {0.01, {set(Kind::Analog, 1, "volt", 11)}}};
    FakeClock clock;
    EXPECT_EQ(error_of([&] { tc::run_sequence(5, seq, clock); }).fault(), Fault::Refused);
    tc::ChannelReading now = read(Kind::Analog, 1);
    EXPECT_DOUBLE_EQ(now.value("volt"), 0.0);
    EXPECT_DOUBLE_EQ(now.value("on"), 0.0);
    // The clock never moved, so the run did not wait either.
    EXPECT_EQ(clock.t, FakeClock::Clock::time_point{});
}

// Steps start at their planned times; the end holds the last step or restores what was there before.
TEST_F(SequenceBoard, RunsOnPlanAndEnds) {
    for (tc::SequenceEnd end : {tc::SequenceEnd::Last, tc::SequenceEnd::Restore}) {
        // A known value before the run, so that Restore has something to return to: 1.5 V.
        tc::apply(5, Kind::Power, {1}, {{q(Kind::Power, "volt"), 1.5}});
        tc::Sequence seq;
        seq.steps = {{0.25, {set(Kind::Power, 1, "volt", 5), set(Kind::Power, 1, "on", 1)}},
                     {0.5, {set(Kind::Power, 1, "volt", 6)}},
                     {0.125, {set(Kind::Digital, 2, "on", 1)}}};
        // Two passes of 3 steps make 6 steps, each reported with total 6.
        seq.count = 2;
        seq.end = end;
        FakeClock clock;
        std::vector<std::pair<uint64_t, double>> seen;  // step number, volts at its start
        std::vector<std::chrono::nanoseconds> at;
        auto start = clock.t;
        tc::SequenceOutcome out = tc::run_sequence(5, seq, clock, [&](const tc::SequenceProgress &p) {
            // The volts read in the callback already show the step's own writes: step 1 reads 5 V.
            // Step 3 only writes a digital channel, so it still reads the 6 V left by step 2.
            seen.push_back({p.step_number, read(Kind::Power, 1).value("volt")});
            at.push_back(clock.t - start);
            EXPECT_EQ(p.total, 6u);
        });
        EXPECT_EQ(out.steps_run, 6u);
        EXPECT_FALSE(out.aborted);
        EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, double>>{{1, 5}, {2, 6}, {3, 6}, {4, 5}, {5, 6}, {6, 6}}));
        // Start times add up the dwells: 0, 250, 250+500=750, 750+125=875, and then the same again
        // from 875.
        EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{0ms, 250ms, 750ms, 875ms, 1125ms, 1625ms}));
        EXPECT_EQ(clock.t - start, 1750ms);  // the last step dwells too
        tc::ChannelReading power = read(Kind::Power, 1);
        if (end == tc::SequenceEnd::Last) {
            EXPECT_DOUBLE_EQ(power.value("volt"), 6.0);
            EXPECT_DOUBLE_EQ(power.value("on"), 1.0);
            EXPECT_DOUBLE_EQ(read(Kind::Digital, 2).value("on"), 1.0);
        } else {
            // Restore puts back the state from before the run: 1.5 V, power off and digital 2 off.
            EXPECT_DOUBLE_EQ(power.value("volt"), 1.5);
            EXPECT_DOUBLE_EQ(power.value("on"), 0.0);
            EXPECT_DOUBLE_EQ(read(Kind::Digital, 2).value("on"), 0.0);
        }
        // Brings the board back to a known state before the next end mode, with digital 2 turned
        // off explicitly.
        tc::safe_state(5);
        tc::apply(5, Kind::Digital, {2}, {{q(Kind::Digital, "on"), 0}});
    }
}

// An abort ends the run at its next wait with its own end; triggers step one at a time.
TEST_F(SequenceBoard, AbortAndTriggers) {
    tc::Sequence seq;
    seq.steps = {{0.1, {set(Kind::Analog, 2, "volt", 1), set(Kind::Analog, 2, "on", 1)}},
                 {0.1, {set(Kind::Analog, 2, "volt", 2)}}};
    seq.count.reset();  // forever, until aborted
    FakeClock clock;
    tc::SequenceOutcome out = tc::run_sequence(5, seq, clock, [&](const tc::SequenceProgress &p) {
        // The abort is asked for inside step 3's callback. The run stops at that step's wait, so 3
        // steps are counted, and it ends the abort's way (Restore), not the sequence's way.
        if (p.step_number == 3) clock.abort(tc::SequenceEnd::Restore);
    });
    EXPECT_TRUE(out.aborted);
    EXPECT_EQ(out.steps_run, 3u);
    EXPECT_EQ(out.end, tc::SequenceEnd::Restore);
    // Restore took analog 2 back to its state before the run, which was off at 0 V.
    EXPECT_DOUBLE_EQ(read(Kind::Analog, 2).value("volt"), 0.0);
    EXPECT_DOUBLE_EQ(read(Kind::Analog, 2).value("on"), 0.0);

    seq.count = 1;
    seq.mode = tc::StepMode::Trigger;
    FakeClock triggered;
    // Two triggers queued before the run, one for each of the two steps.
    triggered.trigger();
    triggered.trigger();
    int waits = 0;
    // Each step reports progress with waiting_trigger set once, which gives 2 in total.
    out = tc::run_sequence(5, seq, triggered, [&](const tc::SequenceProgress &p) { waits += p.waiting_trigger; });
    EXPECT_EQ(out.steps_run, 2u);
    EXPECT_EQ(waits, 2);
    // 2 V is step 2's value, so both triggered steps ran.
    EXPECT_DOUBLE_EQ(read(Kind::Analog, 2).value("volt"), 2.0);
}

TEST(SequenceFile, ReadsWhatItWrites) {
    // Lines starting with "# count=" and "# end=" come before the header. Cells may carry units
    // (250mV, 0.25A) or "on", and an empty cell leaves that setting out of its step.
    const char *text =
        "# count=3\n"
        "# end=restore\n"
        "dwell_s,analog1.volt,analog1.on,power2.curr,digital3.on\n"
        "0.5,1.5,on,,1\n"
        "1,250mV,,0.25A,0\n";
    tc::Sequence seq = tc::parse_sequence_file(text);
    EXPECT_EQ(seq.count, 3u);
    EXPECT_EQ(seq.end, tc::SequenceEnd::Restore);
    ASSERT_EQ(seq.steps.size(), 2u);
    ASSERT_EQ(seq.steps[0].settings.size(), 3u);  // the empty cell is left out
    // Row 2 has an empty analog1.on, so its settings are volt (250 mV, read as 0.25), then
    // power2.curr, then digital3.on.
    EXPECT_DOUBLE_EQ(seq.steps[1].settings[0].setting.value, 0.25);
    EXPECT_EQ(seq.steps[1].settings[1].kind, Kind::Power);
    // The writer puts digital columns before power ones and writes plain numbers without units,
    // with on written as 1; a setting missing from a step is an empty cell.
    std::string written = tc::sequence_file_text(seq);
    EXPECT_EQ(written,
              "# count=3\n# end=restore\n"
              "dwell_s,analog1.volt,analog1.on,digital3.on,power2.curr\n"
              "0.5,1.5,1,1,\n1,0.25,,0,0.25\n");
    // Reading the written text and writing it again gives the same text.
    EXPECT_EQ(tc::sequence_file_text(tc::parse_sequence_file(written)), written);
    // count=inf leaves the count unset: the sequence repeats until aborted.
    EXPECT_FALSE(tc::parse_sequence_file("# count=inf\ndwell_s,digital1.on\n1,1\n").count.has_value());
}

TEST(SequenceFile, RefusalsNameTheLine) {
    struct Case {
        const char *text, *message;
    };
    for (const Case &c : {
             Case{"", "no header row (dwell_s,<kind><channel>.<setting>,...)"},
             Case{"dwell_s,analog1.volt\n", "no steps after the header"},
             Case{"volt,analog1.volt\n1,1\n", "line 1: the header's first column must be dwell_s"},
             Case{"dwell_s,analog1.vol\n", "line 1: bad setting name \"analog1.vol\": analog settings are volt, min, max, on"},
             Case{"dwell_s,analog1.volt,analog1.volt\n", "line 1: column analog1.volt is given twice"},
             Case{"dwell_s,analog1.volt\n1,2,3\n", "line 2: 3 cells where the header has 2"},
             Case{"dwell_s,analog1.volt\n-1,2\n", "line 2: bad dwell \"-1\": expected seconds, e.g. 0.5"},
             Case{"# count=0\ndwell_s,analog1.volt\n1,2\n", "line 1: bad count \"0\": expected a number from 1, or inf"},
             Case{"# end=hold\n", "line 1: bad end \"hold\": expected last or restore"},
             Case{"dwell_s,analog1.volt\n# count=2\n", "line 2: \"# count=\" and \"# end=\" lines go before the header"},
         }) {
        // Every case is a Syntax fault; those found on a line name that line, counted from 1.
        tc::Error e = error_of([&] { tc::parse_sequence_file(c.text); });
        EXPECT_EQ(e.fault(), Fault::Syntax) << c.text;
        EXPECT_STREQ(e.what(), c.message) << c.text;
    }
    // A bad value names its line and the value.
    EXPECT_NE(std::string(error_of([&] { tc::parse_sequence_file("dwell_s,analog1.volt\n1,abc\n"); }).what())
                  .find("line 2: "),
              std::string::npos);
}

}  // namespace
