// One sequence at a time on the server's loop: a timer per step at its planned time, the step's writes in a turn
// of the run's own, the end in a turn too.
#include "sequence/sequencer.h"

#include "instrument/instrument.h"
#include "log/log.h"

#include "tavlo_common/board.h"

#include <algorithm>

namespace tavlo::server {

using Clock = std::chrono::steady_clock;

struct Sequencer::Run {
    Run(boost::asio::io_context &io, Scheduler &scheduler)
        : timer(io), turns(scheduler, Scheduler::Queue::Kind::Timed) {}

    uint64_t id = 0;
    Client client;  // whose rights its writes have
    uint8_t slot = 0;
    Settings settings;
    common::Sequence sequence;
    std::optional<common::SequencePlan> plan;
    common::Capabilities caps;
    common::SequenceStep before;  // what ABORt and an end without LAST put back
    uint64_t k = 0;               // the next step, counted across passes
    // The step times count from the last trigger: origin is when it came, origin_k the step it started.
    Clock::time_point origin;
    uint64_t origin_k = 0;
    Clock::time_point last_trigger;
    bool waiting_trigger = false;
    // Bus triggers that came while a step was still on its way: each starts one of the next waits, so a script
    // that sends *TRG per step without pausing loses none.
    uint64_t early_triggers = 0;
    boost::asio::steady_timer timer;
    Scheduler::Queue turns;  // its writes' turns, beside every client's
};

namespace {

uint64_t next_run_id = 1;
// Triggers kept for later steps: at most a long list's worth.
constexpr uint64_t kMaxEarly = 1000;

// Writes one step through the instrument, kind by kind in the safe order: its rules first, and through the ramps,
// so that a setpoint with a slew rate ramps to the step's value as any setting does.
void write_through(Instrument &instrument, const Client &client, uint8_t slot, const common::SequenceStep &step,
                   const common::Capabilities &caps) {
    for (const common::KindPlan &k : common::step_plans(step))
        instrument.ramps().apply(client, slot, k.kind, k.plan, caps, "list_step");
}

}  // namespace

Sequencer::Sequencer(boost::asio::io_context &io, Instrument &instrument) : io_(io), instrument_(instrument) {
    trips_ = instrument_.protection_events().subscribe([this](Protection::Event event) {
        if (event != Protection::Event::Tripped) return;
        settings_.continuous = false;
        // The trip has put the board in its safe state: nothing more is written, not even the end.
        if (run_) stop("the list ended at a protection trip: " + instrument_.protection().trip_text());
    });
}

Sequencer::~Sequencer() = default;

void Sequencer::set_list(common::SettingList list) {
    auto same = [&](const common::SettingList &l) {
        return l.kind == list.kind && l.channel == list.channel && l.quantity == list.quantity;
    };
    auto it = std::find_if(settings_.lists.begin(), settings_.lists.end(), same);
    if (it != settings_.lists.end())
        *it = std::move(list);
    else
        settings_.lists.push_back(std::move(list));
}

const common::SettingList *Sequencer::list(common::Kind kind, unsigned channel, const common::Quantity &q) const {
    for (const common::SettingList &l : settings_.lists)
        if (l.kind == kind && l.channel == channel && l.quantity == &q) return &l;
    return nullptr;
}

size_t Sequencer::points() const { return settings_.lists.empty() ? 0 : settings_.lists.front().values.size(); }

void Sequencer::initiate(const Client &client, uint8_t slot) {
    if (run_) throw common::Error(common::Fault::Refused, "a list is running");
    instrument_.check_change(client, Instrument::Change::Settings);
    common::Sequence seq;
    seq.steps = common::steps_from_lists(settings_.lists, settings_.dwells);
    seq.count = settings_.count;
    seq.end = settings_.hold_last ? common::SequenceEnd::Last : common::SequenceEnd::Restore;
    seq.mode = settings_.step_once ? common::StepMode::Trigger : common::StepMode::Auto;
    begin(client, slot, std::move(seq), settings_);
}

void Sequencer::start(const Client &client, uint8_t slot, common::Sequence sequence) {
    if (run_) throw common::Error(common::Fault::Refused, "a sequence is running");
    instrument_.check_change(client, Instrument::Change::Settings);
    Settings settings;
    settings.count = sequence.count;
    settings.step_once = sequence.mode == common::StepMode::Trigger;
    settings.hold_last = sequence.end == common::SequenceEnd::Last;
    settings.source = settings.step_once ? Source::Bus : Source::Immediate;
    begin(client, slot, std::move(sequence), settings);
}

void Sequencer::begin(const Client &client, uint8_t slot, common::Sequence seq, const Settings &settings) {
    common::SequenceBasis basis =
        instrument_.read("list_check", [&] { return common::read_basis(slot, seq); });
    common::check_sequence(seq, basis);

    auto run = std::make_unique<Run>(io_, instrument_.turns());
    run->id = next_run_id++;
    run->client = client;
    run->slot = slot;
    run->settings = settings;
    run->caps = basis.caps;
    run->before = common::snapshot(seq, basis);
    run->plan.emplace(seq);
    run->sequence = std::move(seq);
    run->last_trigger = Clock::now();
    run_ = std::move(run);
    outcome_ = {};
    log_line("list of " + std::to_string(run_->sequence.steps.size()) + " steps started on slot " +
             std::to_string(slot));
    journal(*run_, true, {});
    start_wait();
    changed();
}

void Sequencer::journal(const Run &run, bool started, const std::string &outcome) {
    if (Journal *j = instrument_.journal())
        j->sequence(run.client, "list of " + std::to_string(run.sequence.steps.size()) + " steps on slot " +
                                    std::to_string(run.slot), started, outcome);
}

void Sequencer::start_wait() {
    Run &run = *run_;
    switch (run.settings.source) {
    case Source::Immediate: return after_trigger();
    case Source::Bus:
        if (run.early_triggers > 0) {
            --run.early_triggers;
            return after_trigger();
        }
        run.waiting_trigger = true;
        break;
    case Source::Timer: {
        run.waiting_trigger = true;
        // Triggers at the timer's period from the last one, not from when the wait began.
        run.last_trigger += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.settings.timer_s));
        run.timer.expires_at(run.last_trigger);
        run.timer.async_wait([this, id = run.id](boost::system::error_code ec) {
            if (!ec && run_ && run_->id == id) trigger();
        });
        break;
    }
    }
    changed();
}

bool Sequencer::trigger() {
    if (!run_) return false;
    if (!run_->waiting_trigger) {
        if (run_->settings.source != Source::Bus || !run_->settings.step_once || run_->early_triggers >= kMaxEarly)
            return false;
        ++run_->early_triggers;
        return true;
    }
    run_->waiting_trigger = false;
    if (run_->settings.source != Source::Timer) run_->last_trigger = Clock::now();
    after_trigger();
    changed();
    return true;
}

void Sequencer::after_trigger() {
    Run &run = *run_;
    run.origin = Clock::now();
    run.origin_k = run.k;
    schedule_step();
}

void Sequencer::schedule_step() {
    Run &run = *run_;
    // From the trigger's time by the plan's sums: a late step never shifts the next.
    run.timer.expires_at(run.origin + (run.plan->offset(run.k) - run.plan->offset(run.origin_k)));
    run.timer.async_wait([this, id = run.id](boost::system::error_code ec) {
        if (ec || !run_ || run_->id != id) return;
        run_->turns.push([this, id] {
            if (run_ && run_->id == id) write_step();
        });
    });
}

void Sequencer::write_step() {
    Run &run = *run_;
    try {
        write_through(instrument_, run.client, run.slot, run.sequence.steps[run.plan->step_of(run.k)], run.caps);
    } catch (const std::exception &e) {
        // Refused (a trip, the lock taken meanwhile) or the bus failed: the list cannot go on as planned.
        return stop("the list ended at step " + std::to_string(run.k + 1) + ": " + e.what());
    }
    ++run.k;
    auto end_of_dwell = run.origin + (run.plan->offset(run.k) - run.plan->offset(run.origin_k));
    bool last = run.plan->total_steps() && run.k == *run.plan->total_steps();
    if (!last && !run.settings.step_once) return schedule_step();
    // The step dwells its time before the end or the next wait for a trigger.
    run.timer.expires_at(end_of_dwell);
    run.timer.async_wait([this, id = run.id, last](boost::system::error_code ec) {
        if (ec || !run_ || run_->id != id) return;
        if (!last) return start_wait();
        run_->turns.push([this, id] {
            if (run_ && run_->id == id) finish(true);
        });
    });
}

void Sequencer::finish(bool apply_end) {
    std::unique_ptr<Run> run = std::move(run_);
    std::string how = "held";
    if (apply_end && !run->settings.hold_last) {
        how = "restored";
        try {
            write_through(instrument_, run->client, run->slot, run->before, run->caps);
        } catch (const std::exception &e) {
            how = std::string("not restored: ") + e.what();
        }
    }
    outcome_ = {run->k, false, how == "restored"};
    log_line("list ended after " + std::to_string(run->k) + " steps, settings " + how);
    journal(*run, false, "done after " + std::to_string(run->k) + " steps, settings " + how);
    changed();
    if (settings_.continuous) {
        try {
            initiate(run->client, run->slot);
        } catch (const std::exception &e) {
            settings_.continuous = false;
            log_line(std::string("list not started again: ") + e.what());
        }
    }
}

void Sequencer::abort(common::SequenceEnd end) {
    settings_.continuous = false;
    if (!run_) return;
    std::unique_ptr<Run> run = std::move(run_);
    bool restore = end == common::SequenceEnd::Restore;
    outcome_ = {run->k, true, restore};
    log_line("list aborted at step " + std::to_string(run->k) + (restore ? ", settings restored" : ", settings held"));
    journal(*run, false, "aborted at step " + std::to_string(run->k) + (restore ? ", settings restored" : ", settings held"));
    changed();
    if (restore) write_through(instrument_, run->client, run->slot, run->before, run->caps);
}

void Sequencer::halt(const std::string &why) {
    settings_.continuous = false;
    if (run_) stop(why);
}

void Sequencer::stop(const std::string &why) {
    if (run_) {
        outcome_ = {run_->k, true, false};
        journal(*run_, false, "stopped at step " + std::to_string(run_->k) + ": " + why);
    }
    run_.reset();
    log_safety(why);
    changed();
}

common::SequenceEnd Sequencer::settings_of_run_end() const {
    return run_ && !run_->settings.hold_last ? common::SequenceEnd::Restore : common::SequenceEnd::Last;
}

uint16_t Sequencer::condition() const {
    if (!run_) return 0;
    return uint16_t(kRunning | (run_->waiting_trigger ? kWaitingTrigger : 0));
}

Sequencer::Progress Sequencer::progress() const {
    Progress p;
    if (!run_) return p;
    p.step = run_->k;
    p.total = run_->plan->total_steps().value_or(0);
    p.points = run_->plan->steps();
    p.count = run_->sequence.count.value_or(0);
    if (auto length = run_->plan->length(); length && !run_->settings.step_once && !run_->waiting_trigger) {
        auto elapsed = Clock::now() - run_->origin + run_->plan->offset(run_->origin_k);
        p.left_s = std::max(0.0, std::chrono::duration<double>(*length - elapsed).count());
    }
    return p;
}

std::shared_ptr<void> Sequencer::on_change(std::function<void()> fn) {
    auto token = std::make_shared<std::function<void()>>(std::move(fn));
    listeners_.push_back(token);
    return token;
}

void Sequencer::changed() {
    // A listener may drop its own token (a session that ends as it hears): each is held while it runs.
    std::vector<std::shared_ptr<std::function<void()>>> live;
    for (auto &weak : listeners_)
        if (auto fn = weak.lock()) live.push_back(std::move(fn));
    listeners_.assign(live.begin(), live.end());
    for (auto &fn : live) (*fn)();
}

}  // namespace tavlo::server
