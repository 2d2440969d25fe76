// Polls the board, tells its subscribers of changes and keeps its history.
#include "instrument/monitor.h"

#include "tavlo_common/json.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace tavlo::server {

namespace {

double seconds_of(Monitor::Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The parts of the state whose change is news (identity, capabilities, outputs), as one comparable text;
// health and uptime move all the time and go out as samples.
std::string outputs_key(uint8_t slot, const BoardState &state) {
    // Dereferences identity and capabilities: callers must have both, as announce_if_changed()
    // checks.
    std::string key = common::json_text(
        common::get_document(slot, {std::begin(common::kKinds), std::end(common::kKinds)}, state.channels));
    key += common::json_text(common::identity_json(*state.identity));
    key += common::json_text(common::capabilities_json(*state.capabilities));
    return key;
}

}  // namespace

Monitor::Monitor(boost::asio::io_context &io, BoardAccess &board, uint8_t slot, SampleReader read_sample)
    : board_(board), slot_(slot), sample_reader_(std::move(read_sample)), poll_timer_(io), sample_timer_(io) {}

// Ids only grow, so an id removed is never handed out again.
size_t Monitor::subscribe(Listener listener) {
    size_t id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void Monitor::unsubscribe(size_t id) { listeners_.erase(id); }

template <class F> void Monitor::tell(F &&f) {
    // Iterates a copy: a listener removed during this round is still called in it.
    auto listeners = listeners_;  // a listener may unsubscribe
    for (auto &[id, listener] : listeners) f(listener);
}

void Monitor::start() {
    // Counted: only the first start reads a sample and starts the timers, and polling starts only
    // while someone watches.
    if (starts_++) return;
    read_sample();
    schedule_sample();
    if (watching()) schedule_poll(Clock::duration::zero());
}

void Monitor::stop() {
    // Stops beyond the starts are ignored. The timers stop only when the last start is undone.
    if (starts_ == 0 || --starts_) return;
    poll_timer_.cancel();
    sample_timer_.cancel();
}

void Monitor::watch(bool watching_now) {
    bool was = watching();
    if (watching_now)
        ++watchers_;
    else if (watchers_)
        --watchers_;
    // The poll timer changes only when watching flips and the monitor runs: with two watchers, one
    // leaving changes nothing.
    if (was == watching() || !starts_) return;
    if (watching())
        schedule_poll(Clock::duration::zero());
    else
        poll_timer_.cancel();
}

void Monitor::poll_now() {
    if (!starts_) return;
    read_outputs();
    announce_if_changed();
    // The pause after a poll is kPollInterval, or twice the last read's cost when larger: a read
    // taking 0.8 s waits at least 1.6 s.
    if (watching()) schedule_poll(std::max<Clock::duration>(kPollInterval, 2 * last_poll_cost_));
}

void Monitor::poll_soon() {
    // poll_posted_ folds repeated calls into one poll until it runs. The weak_ptr lets a post
    // outliving the monitor do nothing.
    if (!starts_ || !watching() || poll_posted_) return;
    poll_posted_ = true;
    boost::asio::post(poll_timer_.get_executor(), [this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired()) return;
        poll_posted_ = false;
        poll_now();
    });
}

const BoardState &Monitor::refresh(Clock::duration max_age) {
    Clock::time_point now = Clock::now();
    bool ok = true;
    // A failed outputs read skips the sample, which would most likely fail too.
    if (!state_.identity || !state_.capabilities || now - state_.outputs_at >= max_age) ok = read_outputs();
    if (ok && (!state_.sample || now - state_.sample_at >= max_age)) read_sample();
    return state_;
}

bool Monitor::read_outputs() {
    Clock::time_point start = Clock::now();
    // Stamped at the start, even on failure, so refresh() does not retry before max_age has
    // passed.
    state_.outputs_at = start;
    try {
        if (!state_.identity)
            state_.identity = board_.read("read_identity", [&] { return common::read_identity(slot_); });
        common::Capabilities caps = board_.read("read_capabilities", [&] { return common::read_capabilities(slot_); });
        std::vector<common::ChannelReading> channels;
        for (common::Kind kind : common::kKinds) {
            auto list = board_.read(
                "read_channels", [&] { return common::read_channels(slot_, kind, common::all_channels(kind, caps)); });
            std::move(list.begin(), list.end(), std::back_inserter(channels));
        }
        // State changes only after every read succeeded; a throw leaves the last good outputs and
        // channels_at_.
        state_.capabilities = caps;
        state_.channels = std::move(channels);
        channels_at_ = start;
        state_.up = true;
        state_.error.reset();
    } catch (const common::Error &e) {
        failed(e);
    }
    last_poll_cost_ = Clock::now() - start;
    return state_.up;
}

bool Monitor::read_sample() {
    // Stamped before the read, so a failed read also counts as recent for refresh().
    state_.sample_at = Clock::now();
    common::BoardSample read;
    try {
        read = board_.read("read_sample", [&] { return sample_reader_(slot_); });
    } catch (const common::Error &e) {
        failed(e);
        return false;
    }
    Sample s;
    s.uptime_s = read.uptime_s;
    s.housekeeping = read.housekeeping;
    // failed() sets last_uptime_ to -1, so the first reading after a failure is never taken for a
    // restart.
    if (s.uptime_s < last_uptime_) {
        // The board restarted, or another card answers in the slot now.
        drift_.reset();
        state_.identity.reset();
    }
    last_uptime_ = s.uptime_s;
    if (!drift_) drift_.emplace();
    if (std::optional<common::Drift> drift =
            drift_->add(s.uptime_s, seconds_of(read.counted_at), std::chrono::duration<double>(read.window).count())) {
        if (drift->settled()) s.drift_ppm = drift->ppm;
        // The uncertainty is reported even before the drift settles; the drift itself only once it
        // has.
        s.drift_uncertainty_ppm = drift->uncertainty_ppm;
    }
    s.t = unix_now();

    bool was_up = state_.up;
    state_.up = true;
    state_.error.reset();
    state_.sample = s;
    history_.add(s, outputs_for_history());
    tell([&](Listener &l) {
        if (l.sampled) l.sampled(s);
    });
    // A board back up after a failure is announced again, since failed() cleared the last
    // announcement.
    if (!was_up && state_.identity && state_.capabilities) announce_if_changed();
    return true;
}

Outputs Monitor::outputs_for_history() {
    // The feed's outputs when it polled them within the second (somebody watches), else read apart under a name of
    // their own: the feed's freshness and its exchange counts stay what its viewers and scrapers caused.
    std::vector<common::ChannelReading> now;
    // Reuses the feed's outputs only if they were read within one sample interval.
    if (!state_.channels.empty() && Clock::now() - channels_at_ < kSampleInterval) {
        now = state_.channels;
    } else {
        try {
            now = board_.read("history_outputs", [&] {
                common::Capabilities caps = common::read_capabilities(slot_);
                std::vector<common::ChannelReading> all;
                for (common::Kind kind : common::kKinds) {
                    auto list = common::read_channels(slot_, kind, common::all_channels(kind, caps));
                    std::move(list.begin(), list.end(), std::back_inserter(all));
                }
                return all;
            });
        } catch (const common::Error &) {
            return nullptr;  // the sample's own reads say when the board fails
        }
    }
    // Element by element, in order: the same readings in another order make a new list.
    auto same = [&](const std::vector<common::ChannelReading> &a) {
        if (a.size() != now.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].kind != now[i].kind || a[i].channel != now[i].channel || a[i].values != now[i].values)
                return false;
        return true;
    };
    // Unchanged outputs share one list between points: a quiet day costs little memory.
    if (!recorded_ || !same(*recorded_))
        recorded_ = std::make_shared<const std::vector<common::ChannelReading>>(std::move(now));
    return recorded_;
}

void Monitor::failed(const common::Error &e) {
    state_.up = false;
    state_.error = e;
    drift_.reset();
    state_.identity.reset();
    last_uptime_ = -1;
    announced_.clear();  // the next good read is news
    std::string text = e.what();
    // Each distinct error text is told once; a good announcement clears it, so the same error
    // later is news again.
    if (text == announced_error_) return;
    announced_error_ = std::move(text);
    tell([&](Listener &l) {
        if (l.failed) l.failed(e);
    });
}

void Monitor::announce_if_changed() {
    if (!state_.up || !state_.identity || !state_.capabilities) return;
    // A first announcement needs a sample, and reads one if none is held yet.
    if (!state_.sample && !read_sample()) return;
    std::string key = outputs_key(slot_, state_);
    if (key == announced_) return;
    announced_ = std::move(key);
    announced_error_.clear();
    tell([&](Listener &l) {
        if (l.changed) l.changed(state_);
    });
}

void Monitor::schedule_poll(Clock::duration delay) {
    poll_timer_.expires_after(delay);
    poll_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
        // Re-checks watching at fire time, since the last watcher may have left after the wait
        // began.
        if (ec || alive.expired() || !watching()) return;
        poll_now();
    });
}

void Monitor::schedule_sample() {
    // Armed after each read finishes, so the period is the interval plus the read's time.
    sample_timer_.expires_after(kSampleInterval);
    sample_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
        if (ec || alive.expired() || !starts_) return;
        read_sample();
        schedule_sample();
    });
}

}  // namespace tavlo::server
