// The C calls of sequences: the file's text in and out, the check's refusal naming the step with nothing written,
// a run with its progress, triggers and an abort from another thread.
#include "tavlo_board.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The first call, with no buffer, returns the text's length. The second gives that length plus
// one, so the terminating zero lands in the string's own terminator slot and the result holds the
// text alone.
std::string error_text() {
    std::string s(TAVLOBoard_ErrorText(nullptr, 0), '\0');
    TAVLOBoard_ErrorText(s.data(), s.size() + 1);
    return s;
}

// The value starts at -99, which no test expects, so a read that leaves it untouched shows up; the
// status check also prints the library's error text.
double read(int32_t kind, uint32_t channel, int32_t quantity) {
    double v = -99;
    EXPECT_EQ(TAVLOBoard_Read(5, kind, channel, quantity, &v), 0) << error_text();
    return v;
}

TEST(CApiSequence, TextCheckAndRun) {
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5"), 0);
    TAVLOBoard_Sequence *seq = nullptr;
    EXPECT_EQ(TAVLOBoard_SequenceParse("dwell_s,analog1.volt\nx,1\n", &seq), TAVLOBOARD_E_SYNTAX);
    EXPECT_EQ(seq, nullptr);
    EXPECT_EQ(error_text(), "line 2: bad dwell \"x\": expected seconds, e.g. 0.5");

    ASSERT_EQ(TAVLOBoard_SequenceParse("dwell_s,analog1.volt,analog1.on\n0.002,1,1\n0.002,11,\n", &seq), 0);
    // The check reaches the board's limits through slot 5 and names the step. Step 2 asks 11 V of
    // a channel whose range is -10..10 V.
    EXPECT_EQ(TAVLOBoard_SequenceCheck(5, seq), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(error_text(), "step 2: analog channel 1: volt=11.00 V is outside the board's limits -10.00..10.00 V");
    // A run repeats the check first. The read of analog1.on shows that even the valid first step
    // never reached the board.
    EXPECT_EQ(TAVLOBoard_SequenceRun(5, seq, nullptr, nullptr, nullptr), TAVLOBOARD_E_REFUSED);
    EXPECT_EQ(read(TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_ON), 0.0);  // the good first step was not written either
    TAVLOBoard_SequenceFree(seq);

    ASSERT_EQ(TAVLOBoard_SequenceParse("dwell_s,analog1.volt,analog1.on\n0.002,1,1\n0.002,2,\n", &seq), 0);
    // This sets a count of 3 and restore at the end; the 0 here is the value the trigger test sets
    // to 1.
    ASSERT_EQ(TAVLOBoard_SequenceConfigure(seq, 3, TAVLOBOARD_END_RESTORE, 0), 0);
    // 7 is not an end mode, so the handle keeps its earlier settings.
    EXPECT_EQ(TAVLOBoard_SequenceConfigure(seq, 3, 7, 0), TAVLOBOARD_E_ARGUMENT);
    size_t needed = 0;
    // With no buffer the call fails as an argument error but still reports the size needed, which
    // sizes the next call's buffer.
    EXPECT_EQ(TAVLOBoard_SequenceText(seq, nullptr, 0, &needed), TAVLOBOARD_E_ARGUMENT);
    std::string text(needed, '\0');
    ASSERT_EQ(TAVLOBoard_SequenceText(seq, text.data(), text.size(), nullptr), 0);
    // The count and end mode come back as "#" lines ahead of the parsed text. The 0 of the
    // configure call adds no line. The comparison goes through c_str, so trailing zeros in the
    // sized buffer do not count.
    EXPECT_STREQ(text.c_str(), "# count=3\n# end=restore\ndwell_s,analog1.volt,analog1.on\n0.002,1,1\n0.002,2,\n");

    struct Seen {
        std::vector<uint64_t> steps;
        uint64_t total = 0;
        std::vector<double> volts;
    } seen;
    int32_t aborted = -1;
    // The callback reads the channel, so each entry in volts is what that step left on the board.
    auto progress = [](const TAVLOBoard_SequenceProgress *p, void *user) {
        auto &s = *static_cast<Seen *>(user);
        s.steps.push_back(p->step);
        s.total = p->total;
        s.volts.push_back(read(TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_VOLT));
    };
    ASSERT_EQ(TAVLOBoard_SequenceRun(5, seq, progress, &seen, &aborted), 0) << error_text();
    EXPECT_EQ(aborted, 0);
    // Two steps run three times gives six callbacks. Steps number on from 1 across the repeats,
    // and total counts every step of the run.
    EXPECT_EQ(seen.steps, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seen.total, 6u);
    EXPECT_EQ(seen.volts, (std::vector<double>{1, 2, 1, 2, 1, 2}));
    // The restore end puts back what the channel held before the run, both its voltage and its
    // state.
    EXPECT_EQ(read(TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_VOLT), 0.0);  // restored
    EXPECT_EQ(read(TAVLOBOARD_ANALOG, 1, TAVLOBOARD_ANALOG_ON), 0.0);
    TAVLOBoard_SequenceFree(seq);
}

// One step per trigger from another thread; an abort from there ends a run that would last forever.
TEST(CApiSequence, TriggersAndAbortFromAnotherThread) {
    ASSERT_EQ(TAVLOBoard_Open("sim:slot=5"), 0);
    TAVLOBoard_Sequence *seq = nullptr;
    ASSERT_EQ(TAVLOBoard_SequenceParse("dwell_s,digital1.on\n0.001,1\n0.001,0\n", &seq), 0);
    ASSERT_EQ(TAVLOBoard_SequenceConfigure(seq, 0, TAVLOBOARD_END_LAST, 1), 0);
    struct Shared {
        TAVLOBoard_Sequence *seq;
        uint64_t stepped = 0;
    } shared{seq};
    // Each wait for a trigger is answered by a trigger; the fifth by an abort.
    auto progress = [](const TAVLOBoard_SequenceProgress *p, void *user) {
        auto &s = *static_cast<Shared *>(user);
        // Callbacks that do not wait for a trigger are steps that ran. A waiting one is answered
        // before it returns, because the helper thread is joined.
        if (!p->waiting_trigger) {
            ++s.stepped;
            return;
        }
        // The step number of the waiting callback picks the answer: a trigger while it is below 5,
        // then an abort that ends the run with a restore.
        std::thread([seq = s.seq, n = p->step] {
            if (n < 5)
                TAVLOBoard_SequenceTrigger(seq);
            else
                TAVLOBoard_SequenceAbort(seq, TAVLOBOARD_END_RESTORE);
        }).join();
    };
    int32_t aborted = 0;
    ASSERT_EQ(TAVLOBoard_SequenceRun(5, seq, progress, &shared, &aborted), 0) << error_text();
    // A run ended by an abort still returns 0; only the out-flag tells it apart.
    EXPECT_EQ(aborted, 1);
    // Four triggers let four steps run before the abort.
    EXPECT_EQ(shared.stepped, 4u);
    EXPECT_EQ(read(TAVLOBOARD_DIGITAL, 1, TAVLOBOARD_DIGITAL_ON), 0.0);
    // The end mode given to an abort is checked like the one given to configure.
    EXPECT_EQ(TAVLOBoard_SequenceAbort(seq, 5), TAVLOBOARD_E_ARGUMENT);
    TAVLOBoard_SequenceFree(seq);
}

}  // namespace
