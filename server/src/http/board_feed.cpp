// Polls the board for the web page and /metrics, announces changes and keeps the plots' samples.
#include "board_feed.h"

#include "protection/protection.h"

#include "tavlo_common/json.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace tavlo::web {

using nlohmann::ordered_json;

namespace {

// Seconds since Clock's own epoch, so the value means something only next to other values of the
// same clock, as the drift estimate uses it.
double seconds_of(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Wall-clock Unix seconds, stamped on each sample and used to prune history_.
double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

// Housekeeping keys are merged in at the top level next to t, uptime_s and drift_ppm; drift_ppm is
// null until the estimate has one.
ordered_json sample_json(const Sample &s) {
    ordered_json j;
    j["t"] = s.t;
    j["uptime_s"] = s.uptime_s;
    j["drift_ppm"] = s.drift_ppm ? ordered_json(*s.drift_ppm) : ordered_json(nullptr);
    ordered_json housekeeping = common::housekeeping_json(s.housekeeping);
    for (auto &[key, value] : housekeeping.items()) j[key] = value;
    return j;
}

// Dereferences identity, capabilities and sample, so all three must be set; announce_if_changed
// checks this first. Only five keys come from the info document, and protection only when it is
// not null.
ordered_json board_document(uint8_t slot, const BoardState &state) {
    ordered_json doc =
        common::get_document(slot, {std::begin(common::kKinds), std::end(common::kKinds)}, state.channels);
    ordered_json info = common::info_document(slot, *state.identity, *state.capabilities, state.sample->housekeeping,
                                              state.sample->uptime_s);
    for (const char *key : {"identity", "capabilities", "housekeeping", "uptime_s", "port"}) doc[key] = info[key];
    if (!state.protection.is_null()) doc["protection"] = state.protection;
    return doc;
}

BoardFeed::BoardFeed(boost::asio::io_context &io, server::BoardAccess &board, uint8_t slot, Listener listener)
    : board_(board), slot_(slot), listener_(std::move(listener)), poll_timer_(io), sample_timer_(io) {}

// One sample is read at once rather than after the first kSampleInterval; polling starts only if
// watching was set before start.
void BoardFeed::start() {
    running_ = true;
    read_sample();
    schedule_sample();
    if (watching_) schedule_poll(Clock::duration::zero());
}

void BoardFeed::stop() {
    running_ = false;
    poll_timer_.cancel();
    sample_timer_.cancel();
}

// Repeated values return early; before start() the flag is only recorded, and start() then polls.
void BoardFeed::set_watching(bool watching) {
    if (watching == watching_) return;
    watching_ = watching;
    if (!running_) return;
    if (watching)
        schedule_poll(Clock::duration::zero());
    else
        poll_timer_.cancel();
}

void BoardFeed::poll_now() {
    if (!running_) return;
    read_outputs();
    announce_if_changed();
    // The delay is at least twice the last read's cost: a read of 0.4 s puts the next no sooner
    // than 0.8 s later, or kPollInterval if that is longer.
    if (watching_) schedule_poll(std::max<Clock::duration>(kPollInterval, 2 * last_poll_cost_));
}

void BoardFeed::poll_soon() {
    // poll_posted_ folds every request made before the loop runs the handler into one poll; alive_
    // drops the handler if this object is gone by then.
    if (!running_ || !watching_ || poll_posted_) return;
    poll_posted_ = true;
    boost::asio::post(poll_timer_.get_executor(), [this, alive = std::weak_ptr<int>(alive_)] {
        if (alive.expired()) return;
        poll_posted_ = false;
        poll_now();
    });
}

const BoardState &BoardFeed::refresh(Clock::duration max_age) {
    Clock::time_point now = Clock::now();
    bool ok = true;
    // max_age of zero forces both reads; a failed output read skips the sample, since failed() has
    // already recorded the error.
    if (!state_.identity || !state_.capabilities || now - state_.outputs_at >= max_age) ok = read_outputs();
    if (ok && (!state_.sample || now - state_.sample_at >= max_age)) read_sample();
    // The protection is the server's own state, not the board's: always as it is now.
    if (server::Protection *p = board_.protection()) state_.protection = p->json();
    return state_;
}

// Identity is read once and kept until failed() or a restart clears it; capabilities and channels
// replace the old ones only after every kind was read.
bool BoardFeed::read_outputs() {
    Clock::time_point start = Clock::now();
    // Set even when the read then fails, so refresh() does not retry a failing board until max_age
    // passes again.
    state_.outputs_at = start;
    if (server::Protection *p = board_.protection()) state_.protection = p->json();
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
        state_.capabilities = caps;
        state_.channels = std::move(channels);
        state_.up = true;
        state_.error.reset();
    } catch (const common::Error &e) {
        failed(e);
    }
    last_poll_cost_ = Clock::now() - start;
    return state_.up;
}

bool BoardFeed::read_sample() {
    Clock::time_point start = Clock::now();
    state_.sample_at = start;
    if (server::Protection *p = board_.protection()) state_.protection = p->json();
    Sample s;
    double host = 0;
    try {
        s.housekeeping = board_.read("read_housekeeping", [&] { return common::read_housekeeping(slot_); });
        Clock::time_point before = Clock::now();
        s.uptime_s = board_.read("read_uptime", [&] { return common::read_uptime(slot_); });
        // The board counted its uptime somewhere within the exchange: its middle is the best guess.
        host = (seconds_of(before) + seconds_of(Clock::now())) / 2;
    } catch (const common::Error &e) {
        failed(e);
        return false;
    }
    if (s.uptime_s < last_uptime_) {
        // The board restarted, or another card answers in the slot now.
        drift_.reset();
        state_.identity.reset();
    }
    last_uptime_ = s.uptime_s;
    // Created anew after a failure or a restart, so the estimate starts over.
    if (!drift_) drift_.emplace();
    s.drift_ppm = drift_->add(s.uptime_s, host);  // none over the first seconds, as tavlo monitor
    s.t = unix_now();

    bool was_up = state_.up;
    state_.up = true;
    state_.error.reset();
    state_.sample = s;
    history_.push_back(s);
    double oldest = s.t - std::chrono::duration<double>(kHistory).count();
    while (!history_.empty() && history_.front().t < oldest) history_.pop_front();
    if (listener_.sampled) listener_.sampled(s);
    // Coming back up: announced_ was cleared by failed(), so the state goes out again.
    if (!was_up && state_.identity && state_.capabilities) announce_if_changed();
    return true;
}

// Errors are announced only when their text differs from the last one; a successful announcement
// clears announced_error_, so the same error after a recovery is reported again.
void BoardFeed::failed(const common::Error &e) {
    state_.up = false;
    state_.error = e;
    drift_.reset();
    state_.identity.reset();
    last_uptime_ = -1;
    announced_.clear();  // the next good read is news
    ordered_json doc = common::error_document(e);
    std::string text = common::json_text(doc);
    if (text == announced_error_) return;
    announced_error_ = std::move(text);
    if (listener_.failed) listener_.failed(doc);
}

void BoardFeed::announce_if_changed() {
    if (!state_.up || !state_.identity || !state_.capabilities) return;
    if (!state_.sample && !read_sample()) return;
    // Housekeeping and uptime move all the time and go out as samples: only the rest makes news.
    ordered_json doc = board_document(slot_, state_);
    // The comparison ignores the fields that change every read, but the listener still gets the
    // whole document.
    ordered_json key = doc;
    key.erase("housekeeping");
    key.erase("uptime_s");
    // The watchdog's time left moves all the time too: the page counts it down itself.
    if (key.contains("protection")) key["protection"]["watchdog"].erase("seconds_left");
    std::string text = common::json_text(key);
    if (text == announced_) return;
    announced_ = std::move(text);
    announced_error_.clear();
    if (listener_.changed) listener_.changed(doc);
}

void BoardFeed::schedule_poll(Clock::duration delay) {
    // expires_after cancels any pending wait, whose handler then returns on its error code, so
    // only one poll is pending at a time.
    poll_timer_.expires_after(delay);
    poll_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
        if (ec || alive.expired() || !watching_) return;
        poll_now();
    });
}

// Re-arms itself after every sample, failed or not, whether or not anyone watches; only stop()
// ends it.
void BoardFeed::schedule_sample() {
    sample_timer_.expires_after(kSampleInterval);
    sample_timer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code &ec) {
        if (ec || alive.expired() || !running_) return;
        read_sample();
        schedule_sample();
    });
}

}  // namespace tavlo::web
