// Slew rates and the ramps on the loop.
#include "instrument/ramps.h"

#include "instrument/instrument.h"
#include "log/log.h"

#include "tavlo_common/slew.h"
#include "tavlo_common/text.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavlo::server {

using common::ChannelSettings;
using common::Kind;
using common::Quantity;
using Clock = std::chrono::steady_clock;

struct Ramps::Ramp {
    Ramp(boost::asio::io_context &io, Scheduler &turns) : timer(io), turn(turns, Scheduler::Queue::Kind::Timed) {}
    Client client;
    uint8_t slot = 0;
    const Quantity *quantity = nullptr;
    unsigned channel = 0;
    RampPlan plan;
    size_t next = 1;   // the step of the plan's grid due next
    double at = 0;     // the value written last (plan.from before the first step)
    Clock::time_point start{};  // of the plan: its line and its grid of steps
    boost::asio::steady_timer timer;
    Scheduler::Queue turn;  // the ramp's own place at the turns: a step due takes the next one
    bool stopped = false;

    std::string name() const {
        return std::string(common::kind_name(quantity->kind)) + " " + std::to_string(channel) + " " +
               std::string(quantity->name);
    }
};

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

double board_step(common::Unit unit) { return unit == common::Unit::Ampere ? 0.001 : 0.01; }

const Quantity &state_of(Kind kind) { return *common::find_quantity(kind, "on"); }

}  // namespace

Ramps::Ramps(boost::asio::io_context &io, Instrument &instrument) : io_(io), instrument_(instrument) {
    // A trip has put the board in its safe state: no ramp may move an output after it.
    trips_ = instrument_.protection_events().subscribe([this](Protection::Event event) {
        if (event == Protection::Event::Tripped) stop_all();
    });
}

Ramps::~Ramps() { stop_all(); }

Ramps::Key Ramps::key(uint8_t slot, const Quantity &q, unsigned channel) {
    return {slot, q.kind, common::quantity_index(q), channel};
}

double Ramps::rate(uint8_t slot, const Quantity &q, unsigned channel) const {
    auto it = rates_.find(key(slot, q, channel));
    return it == rates_.end() ? kInfinity : it->second;
}

double Ramps::max_rate(const Quantity &q, const common::Capabilities &caps) {
    double range = q.unit == common::Unit::Ampere ? caps.power.currmax
                   : q.kind == Kind::Analog      ? caps.analog.max - caps.analog.min
                                                 : caps.power.max - caps.power.min;
    return range / std::chrono::duration<double>(kInterval).count();
}

bool Ramps::running(uint8_t slot, const Quantity &q, unsigned channel) const {
    return ramps_.count(key(slot, q, channel)) != 0;
}

void Ramps::set_rate(const Client &client, uint8_t slot, const Quantity &q, const std::vector<unsigned> &channels,
                     double rate) {
    if (!common::slews(q))
        throw common::Error(common::Fault::Refused, "the " + std::string(q.label) + " takes no slew rate");
    common::check_slew_rate(rate, q.unit);
    instrument_.check_change(client, Instrument::Change::Settings);
    std::vector<unsigned> checked =
        instrument_.read("read_capabilities", [&] { return common::channels_of(slot, q.kind, channels); });
    for (unsigned ch : checked) {
        Key k = key(slot, q, ch);
        if (std::isinf(rate))
            rates_.erase(k);
        else
            rates_[k] = rate;
        // A running ramp goes on from where it is at the new rate; with no limit its next step is its target.
        auto it = ramps_.find(k);
        if (it == ramps_.end()) continue;
        Ramp &r = *it->second;
        double to = r.plan.to;
        r.plan = std::isinf(rate) ? RampPlan{r.at, to, kInfinity, kInterval}
                                  : RampPlan::make(r.at, to, rate, board_step(q.unit), kInterval);
        r.next = 1;
        r.start = Clock::now();
    }
}

void Ramps::apply(const Client &client, uint8_t slot, Kind kind, const std::vector<ChannelSettings> &plan,
                  const std::optional<common::Capabilities> &caps, const char *name) {
    Instrument::Change change = Instrument::change_of(plan);
    bool any_rate = false;
    for (const ChannelSettings &c : plan)
        for (const common::Setting &s : c.settings)
            any_rate = any_rate || (common::slews(*s.quantity) && !std::isinf(rate(slot, *s.quantity, c.channel)));

    struct Start {
        const Quantity *q;
        unsigned channel;
        double from, to, rate;
    };
    std::vector<Start> starts;
    instrument_.apply(client, slot, change, name, [&] {
        if (!any_rate) {
            if (caps)
                common::apply_each(slot, kind, plan, *caps);
            else
                common::apply_each(slot, kind, plan);
            return;
        }
        // Checked whole, targets included, before the first write: a ramp never starts towards a refusal.
        common::Capabilities board = caps ? *caps : common::read_capabilities(slot);
        std::vector<unsigned> channels;
        for (const ChannelSettings &c : plan) channels.push_back(c.channel);
        common::check_channels(kind, channels, board);
        std::vector<common::ChannelReading> now = common::read_channels(slot, kind, channels);
        std::vector<ChannelSettings> at_once;
        for (size_t i = 0; i < plan.size(); ++i) {
            const ChannelSettings &c = plan[i];
            common::check_settings(c.settings, now[i], board);
            double on = now[i].value("on");
            for (const common::Setting &s : c.settings)
                if (s.quantity == &state_of(kind)) on = s.value;
            // The channel's limits as this command leaves them: every step of a ramp must lie within them.
            std::vector<double> after = now[i].values;
            for (const common::Setting &s : c.settings) after[common::quantity_index(*s.quantity)] = s.value;
            auto within = [&](const Quantity &q, double v) {
                auto limit = [&](std::string_view name) {
                    return common::to_steps(after[common::quantity_index(*common::find_quantity(kind, name))], q.unit);
                };
                long long steps = common::to_steps(v, q.unit);
                return (q.lower.empty() ? steps >= 0 : steps >= limit(q.lower)) &&
                       (q.upper.empty() || steps <= limit(q.upper));
            };
            ChannelSettings rest{c.channel, {}};
            for (const common::Setting &s : c.settings) {
                double r = common::slews(*s.quantity) ? rate(slot, *s.quantity, c.channel) : kInfinity;
                auto running = ramps_.find(key(slot, *s.quantity, c.channel));
                double from = running != ramps_.end() ? running->second->at
                                                      : now[i].values[common::quantity_index(*s.quantity)];
                // An output that is off has nothing to shock: its setpoint is written at once. So is one that
                // starts outside the limits this command sets: no step may pass a limit.
                if (!std::isinf(r) && on != 0 && within(*s.quantity, from) &&
                    common::to_steps(from, s.quantity->unit) != common::to_steps(s.value, s.quantity->unit))
                    starts.push_back({s.quantity, c.channel, from, s.value, r});
                else
                    rest.settings.push_back(s);
            }
            if (!rest.settings.empty()) at_once.push_back(std::move(rest));
        }
        common::apply_each(slot, kind, at_once, board);
    });
    // Written: a setting replaces the ramp of its setpoint, switching off stops the channel's ramps.
    for (const ChannelSettings &c : plan)
        for (const common::Setting &s : c.settings) {
            if (s.quantity->unit == common::Unit::State) {
                if (s.value != 0) continue;
                for (const Quantity &q : common::quantities(kind))
                    if (common::slews(q)) stop(key(slot, q, c.channel));
            } else if (common::slews(*s.quantity)) {
                stop(key(slot, *s.quantity, c.channel));
            }
        }
    for (const Start &s : starts) start(client, slot, *s.q, s.channel, s.from, s.to, s.rate);
}

void Ramps::start(const Client &client, uint8_t slot, const Quantity &q, unsigned channel, double from, double to,
                  double rate) {
    auto ramp = std::make_shared<Ramp>(io_, instrument_.turns());
    ramp->client = client;
    ramp->slot = slot;
    ramp->quantity = &q;
    ramp->channel = channel;
    ramp->plan = RampPlan::make(from, to, rate, board_step(q.unit), kInterval);
    ramp->at = from;
    ramp->start = Clock::now();
    ramps_[key(slot, q, channel)] = ramp;
    schedule(ramp);
}

void Ramps::schedule(const std::shared_ptr<Ramp> &ramp) {
    // On the plan's grid, so that lateness never adds up; a step that came late is followed by the next one due,
    // not by a burst of the ones missed.
    auto since = Clock::now() - ramp->start;
    size_t due = size_t(std::max<Clock::duration::rep>(0, since / ramp->plan.interval)) + 1;
    ramp->next = std::max(ramp->next, due);
    ramp->timer.expires_at(ramp->start + ramp->plan.interval * ramp->next);
    ramp->timer.async_wait([this, ramp](const boost::system::error_code &ec) {
        if (ec || ramp->stopped) return;
        ramp->turn.push([this, ramp] { step(ramp); });
    });
}

void Ramps::step(const std::shared_ptr<Ramp> &ramp) {
    if (ramp->stopped) return;
    const Quantity &q = *ramp->quantity;
    // Where the line is now: a step that waited for its turn writes the value of the moment it is written.
    double seconds = std::chrono::duration<double>(Clock::now() - ramp->start).count();
    double value = std::isinf(ramp->plan.rate) ? ramp->plan.to
                                                : common::round_to_step(ramp->plan.value_at(seconds), q.unit);
    bool last = common::to_steps(value, q.unit) == common::to_steps(ramp->plan.to, q.unit);
    if (last) value = ramp->plan.to;
    if (common::to_steps(value, q.unit) != common::to_steps(ramp->at, q.unit) || last) {
        try {
            instrument_.apply(ramp->client, ramp->slot, Instrument::Change::Settings, "ramp_step", [&] {
                common::apply_to_channel(ramp->slot, q.kind, ramp->channel, {{&q, value}},
                                         common::read_capabilities(ramp->slot));
            });
        } catch (const std::exception &e) {
            log_line("ramp of " + ramp->name() + " stopped at " + common::number(ramp->at) + " " +
                     std::string(common::unit_symbol(q.unit)) + ": " + e.what());
            stop(key(ramp->slot, q, ramp->channel));
            return;
        }
        ramp->at = value;
    }
    if (last) {
        stop(key(ramp->slot, q, ramp->channel));
        return;
    }
    ++ramp->next;
    schedule(ramp);
}

void Ramps::stop(const Key &k) {
    auto it = ramps_.find(k);
    if (it == ramps_.end()) return;
    std::shared_ptr<Ramp> ramp = it->second;
    ramps_.erase(it);
    ramp->stopped = true;
    ramp->timer.cancel();
    ramp->turn.drop();
}

void Ramps::stop(uint8_t slot) {
    std::vector<Key> keys;
    for (const auto &[k, r] : ramps_)
        if (std::get<0>(k) == slot) keys.push_back(k);
    for (const Key &k : keys) stop(k);
}

void Ramps::reset(uint8_t slot) {
    stop(slot);
    std::erase_if(rates_, [&](const auto &entry) { return std::get<0>(entry.first) == slot; });
}

void Ramps::stop_all() {
    while (!ramps_.empty()) stop(ramps_.begin()->first);
}

}  // namespace tavlo::server
