// The server's list and trigger system: the loaded lists and trigger settings, and one sequence running on the
// loop as a client of the instrument of its own. Its steps take their turn beside every other client's commands,
// are written with the rights of the client that started it (the lock, read-only and a latched trip apply), and a
// trip (the watchdog's too) ends it at once with the board left in the safe state, whatever its end setting.
#pragma once

#include "instrument/client.h"
#include "instrument/scheduler.h"
#include "protection/protection.h"

#include "tavlo_common/sequence.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::server {

class Instrument;

class Sequencer {
public:
    enum class Source { Bus, Immediate, Timer };
    // What LIST and TRIGger set; a run takes a copy when it starts.
    struct Settings {
        std::vector<common::SettingList> lists;
        std::vector<double> dwells{0.01};
        std::optional<uint64_t> count = 1;  // nullopt: until aborted
        bool step_once = false;             // one step per trigger
        bool hold_last = true;              // the end: the last step stays, else what was there before
        Source source = Source::Immediate;
        double timer_s = 1;
        bool continuous = false;  // INITiate:CONTinuous: starts again at each end
    };
    // Bits of the OPERation status register.
    static constexpr uint16_t kRunning = 1u << 3, kWaitingTrigger = 1u << 5;

    Sequencer(boost::asio::io_context &io, Instrument &instrument);
    ~Sequencer();
    Sequencer(const Sequencer &) = delete;
    Sequencer &operator=(const Sequencer &) = delete;

    const Settings &settings() const { return settings_; }
    // Changes to take effect at the next INITiate. A list of the same kind, channel and quantity is replaced.
    Settings &change_settings() { return settings_; }
    void set_list(common::SettingList list);
    const common::SettingList *list(common::Kind kind, unsigned channel, const common::Quantity &q) const;
    // The lists' length (the first list's; 0 without lists).
    size_t points() const;

    // Checks the lists against the board in slot (nothing moves when they are refused: common::Error naming the
    // step, the channel and the limit) and arms the trigger system. Refused as a change by the instrument's rules;
    // common::Error(Refused) while a run is on.
    void initiate(const Client &client, uint8_t slot);
    // A whole sequence (a file's, through the local socket) with its own end and step mode: stepped by trigger()
    // in Trigger mode, else at once. Checked as initiate() checks.
    void start(const Client &client, uint8_t slot, common::Sequence sequence);
    // The last run's end: steps written, whether it was aborted, whether its end put back what it touched.
    struct Outcome {
        uint64_t steps_run = 0;
        bool aborted = false, restored = false;
    };
    const Outcome &last_outcome() const { return outcome_; }
    // The running sequence's own end setting (Last when none runs).
    common::SequenceEnd settings_of_run_end() const;

    // A trigger (*TRG, a VXI-11 device_trigger): false when the system waits for none from the bus. With
    // LIST:STEP ONCE one that comes while a step is still on its way starts the next step once it may.
    bool trigger();
    // Ends a run and puts back what it touched (ABORt; end Last holds instead); stops INITiate:CONTinuous.
    // Nothing when idle.
    void abort(common::SequenceEnd end = common::SequenceEnd::Restore);

    // Ends a run where it is, writing nothing more (*RST: the board goes to its safe state).
    void halt(const std::string &why);

    bool running() const { return run_ != nullptr; }
    uint16_t condition() const;
    // Where the run is: steps written across passes, the total (0: until aborted), time left (-1: unknown), the
    // steps of one pass and the passes (0: until aborted).
    struct Progress {
        uint64_t step = 0, total = 0;
        double left_s = -1;
        uint64_t points = 0, count = 0;
    };
    Progress progress() const;

    // fn runs (on the loop) at every change of condition(): a run starting, waiting for a trigger, ending. It
    // listens while the returned token lives.
    [[nodiscard]] std::shared_ptr<void> on_change(std::function<void()> fn);

private:
    struct Run;
    void start_wait();
    void after_trigger();
    void schedule_step();
    void write_step();
    void finish(bool apply_end);
    void stop(const std::string &why);
    void changed();
    // The journal's record of a list started or ended (outcome: how), when the server keeps one.
    void journal(const Run &run, bool started, const std::string &outcome);
    void begin(const Client &client, uint8_t slot, common::Sequence seq, const Settings &settings);

    boost::asio::io_context &io_;
    Instrument &instrument_;
    Settings settings_;
    std::unique_ptr<Run> run_;
    std::vector<std::weak_ptr<std::function<void()>>> listeners_;
    Protection::Subscription trips_;
    Outcome outcome_;
};

}  // namespace tavlo::server
