// Sequences: the check before anything moves, what a step writes, the restore snapshot and the step plan.
#include "tavlo_common/sequence.h"

#include "tavlo_common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace tavlo::common {
namespace {

// Rounds to the nearest nanosecond, so 0.5 s becomes 500000000 ns; NaN and infinite seconds must
// be refused before they reach here.
std::chrono::nanoseconds to_ns(double seconds) {
    return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// Seconds as people write them: "0.0009", not "9e-04".
std::string seconds_text(double s) {
    char buf[32];
    // %g keeps six significant digits and drops trailing zeros, so 0.5 prints "0.5" and 0.0009
    // prints "0.0009".
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// Steps are shown numbered from 1: index 0 reads "step 1".
std::string step_label(size_t index) { return "step " + std::to_string(index + 1); }

// An error of the shared layer with the step it belongs to in front.
[[noreturn]] void rethrow_for_step(const Error &e, size_t index) {
    // A refusal stays a refusal and any other error keeps its fault, so a caller that branches on
    // the kind of error sees the same kind, only with the step in front.
    std::string text = step_label(index) + ": " + e.what();
    if (e.refusal()) throw Error(*e.refusal(), text);
    throw Error(e.fault(), text);
}

using ChannelKey = std::pair<Kind, unsigned>;

// A step's settings per channel, in the order the channels first appear.
std::vector<std::pair<ChannelKey, std::vector<Setting>>> per_channel(const SequenceStep &step) {
    // A linear search instead of a map keeps the first-appearance order: settings analog1.volt,
    // power2.on, analog1.curr give analog1 with volt and curr, then power2.
    std::vector<std::pair<ChannelKey, std::vector<Setting>>> out;
    for (const StepSetting &s : step.settings) {
        ChannelKey key{s.kind, s.channel};
        auto it = std::find_if(out.begin(), out.end(), [&](const auto &p) { return p.first == key; });
        if (it == out.end()) it = out.insert(out.end(), {key, {}});
        it->second.push_back(s.setting);
    }
    return out;
}

}  // namespace

std::chrono::nanoseconds minimum_dwell(const SequenceStep &step) {
    // Each setting is one bus write of kBusWriteTime, so a step with three settings needs a dwell
    // of at least three of them.
    return std::chrono::nanoseconds(kBusWriteTime) * int64_t(step.settings.size());
}

std::string setting_name(Kind kind, unsigned channel, const Quantity &q) {
    // The form parse_setting_name reads: analog, channel 1, volt gives "analog1.volt".
    return std::string(kind_name(kind)) + std::to_string(channel) + "." + std::string(q.name);
}

SettingName parse_setting_name(std::string_view text) {
    auto bad = [&](const std::string &why) -> Error {
        return Error(Fault::Syntax, "bad setting name \"" + std::string(text) + "\": " + why);
    };
    // The kind is the text before the first digit, the channel the digits up to the dot, and the
    // setting what follows: "analog12.volt" splits at 6 and 8 into "analog", "12" and "volt".
    size_t digits = text.find_first_of("0123456789");
    size_t dot = text.find('.');
    if (digits == std::string_view::npos || dot == std::string_view::npos || dot < digits)
        throw bad("expected <kind><channel>.<setting>, e.g. analog1.volt");
    std::optional<Kind> kind = parse_kind(text.substr(0, digits));
    if (!kind) throw bad("kinds are analog, power and digital");
    unsigned channel = 0;
    std::string_view number = text.substr(digits, dot - digits);
    // from_chars must use up the whole channel text, so "analog1x.volt" is refused, and so is a
    // channel of 0.
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), channel);
    if (ec != std::errc() || end != number.data() + number.size() || channel == 0)
        throw bad("channels are numbered from 1");
    // On an unknown setting the error lists every setting name the kind accepts.
    const Quantity *q = find_quantity(*kind, text.substr(dot + 1));
    if (!q) {
        std::string names;
        for (const Quantity &each : quantities(*kind)) names += (names.empty() ? "" : ", ") + std::string(each.name);
        throw bad(std::string(kind_name(*kind)) + " settings are " + names);
    }
    return {*kind, channel, q};
}

std::vector<SequenceStep> steps_from_lists(const std::vector<SettingList> &lists, const std::vector<double> &dwells) {
    if (lists.empty()) throw Error(Fault::Refused, "no list loaded");
    // Every list must have as many points as the first; the message names the first list and the
    // first list that differs.
    size_t n = lists.front().values.size();
    for (const SettingList &l : lists)
        if (l.values.size() != n)
            throw Error(Fault::Refused, "lists of different lengths: " +
                                            setting_name(lists.front().kind, lists.front().channel,
                                                         *lists.front().quantity) +
                                            " has " + std::to_string(n) + " points, " +
                                            setting_name(l.kind, l.channel, *l.quantity) + " has " +
                                            std::to_string(l.values.size()));
    if (n == 0) throw Error(Fault::Refused, "the lists have no points");
    // One dwell serves every step; otherwise there is one dwell per point, so lists of 5 points
    // accept 1 or 5 dwells.
    if (dwells.size() != 1 && dwells.size() != n)
        throw Error(Fault::Refused, "lists of different lengths: the dwell list has " + std::to_string(dwells.size()) +
                                        " points, the others " + std::to_string(n));
    std::vector<SequenceStep> steps(n);
    for (size_t i = 0; i < n; ++i) {
        steps[i].dwell_s = dwells.size() == 1 ? dwells[0] : dwells[i];
        // Step i takes point i of every list, in list order.
        for (const SettingList &l : lists) steps[i].settings.push_back({l.kind, l.channel, {l.quantity, l.values[i]}});
    }
    return steps;
}

const ChannelReading *SequenceBasis::channel(Kind kind, unsigned ch) const {
    for (const ChannelReading &r : channels)
        if (r.kind == kind && r.channel == ch) return &r;
    return nullptr;
}

SequenceBasis read_basis(uint8_t slot, const Sequence &sequence) {
    // Capabilities are read first, so channels beyond the board's count are left out of the read;
    // check_sequence refuses them later through check_channels.
    SequenceBasis basis{read_capabilities(slot), {}};
    for (Kind kind : kKinds) {
        // Each distinct channel that any step uses goes in once, so each kind takes one
        // read_channels call, and a kind that no step uses is not read.
        std::vector<unsigned> channels;
        for (const SequenceStep &step : sequence.steps)
            for (const StepSetting &s : step.settings)
                if (s.kind == kind && s.channel <= basis.caps.count(kind) &&
                    std::find(channels.begin(), channels.end(), s.channel) == channels.end())
                    channels.push_back(s.channel);
        if (channels.empty()) continue;
        for (ChannelReading &r : read_channels(slot, kind, channels)) basis.channels.push_back(std::move(r));
    }
    return basis;
}

void check_sequence(const Sequence &sequence, const SequenceBasis &basis) {
    if (sequence.steps.empty()) throw Error(Fault::Refused, "the sequence has no steps");
    if (sequence.count && *sequence.count == 0) throw Error(Fault::Refused, "a count of 0 runs nothing");
    // Forever without a dwell would write as fast as the bus goes and never let time pass.
    if (!sequence.count && std::all_of(sequence.steps.begin(), sequence.steps.end(),
                                       [](const SequenceStep &s) { return to_ns(s.dwell_s) <= std::chrono::nanoseconds(0); }))
        throw Error(Fault::Refused, "a sequence that repeats until aborted needs a dwell");
    // The channels as each step leaves them, from what the board holds now.
    std::map<ChannelKey, ChannelReading> state;
    for (const ChannelReading &r : basis.channels) state.emplace(ChannelKey{r.kind, r.channel}, r);
    // A second pass starts from the first one's end; every later pass is the same as the second.
    int passes = sequence.count && *sequence.count == 1 ? 1 : 2;
    for (int pass = 0; pass < passes; ++pass)
        for (size_t i = 0; i < sequence.steps.size(); ++i) {
            const SequenceStep &step = sequence.steps[i];
            try {
                // NaN, infinity and negative dwells are refused before to_ns sees them.
                if (!std::isfinite(step.dwell_s) || step.dwell_s < 0)
                    throw Error(Fault::Refused, "dwell " + seconds_text(step.dwell_s) + " s is not a time");
                double minimum = std::chrono::duration<double>(minimum_dwell(step)).count();
                // The comparison is made in integer nanoseconds; minimum is only the seconds shown
                // in the message.
                if (to_ns(step.dwell_s) < minimum_dwell(step))
                    throw Error(Fault::Refused, "dwell " + seconds_text(step.dwell_s) + " s is below the " +
                                                    seconds_text(minimum) + " s its " +
                                                    std::to_string(step.settings.size()) + " bus writes take");
                for (auto &[key, settings] : per_channel(step)) {
                    // A channel the board doesn't have is refused here, before its state is looked
                    // up.
                    check_channels(key.first, {key.second}, basis.caps);
                    // The same quantity twice on one channel in one step is refused; the state
                    // update below would keep only the later value.
                    for (size_t a = 0; a < settings.size(); ++a)
                        for (size_t b = a + 1; b < settings.size(); ++b)
                            if (settings[a].quantity == settings[b].quantity)
                                throw Error(Fault::Syntax, setting_name(key.first, key.second, *settings[a].quantity) +
                                                               " is given twice");
                    auto it = state.find(key);
                    // A channel that passed check_channels but has no reading means the basis does
                    // not cover this sequence, so this is a Failed error, not a refusal of the
                    // sequence.
                    if (it == state.end()) throw Error(Fault::Failed, "channel not read before the check");
                    // check_settings gets the channel as the earlier steps leave it, not as the
                    // board holds it now.
                    check_settings(settings, it->second, basis.caps);
                    for (const Setting &s : settings)
                        it->second.values.at(quantity_index(*s.quantity)) = round_to_step(s.value, s.quantity->unit);
                }
            } catch (const Error &e) {
                // i counts within a pass, so an error found in the second pass names the same step
                // number as in the first.
                rethrow_for_step(e, i);
            }
        }
}

// For each channel quantity that any step sets, the value the basis read before the run is kept
// once, in first-use order; channels without a reading are skipped.
SequenceStep snapshot(const Sequence &sequence, const SequenceBasis &basis) {
    SequenceStep out;
    for (const SequenceStep &step : sequence.steps)
        for (const StepSetting &s : step.settings) {
            bool known = std::any_of(out.settings.begin(), out.settings.end(), [&](const StepSetting &o) {
                return o.kind == s.kind && o.channel == s.channel && o.setting.quantity == s.setting.quantity;
            });
            const ChannelReading *now = basis.channel(s.kind, s.channel);
            if (known || !now) continue;
            out.settings.push_back({s.kind, s.channel, {s.setting.quantity, now->values.at(quantity_index(*s.setting.quantity))}});
        }
    return out;
}

std::vector<KindPlan> step_plans(const SequenceStep &step) {
    std::vector<KindPlan> out;
    auto channels = per_channel(step);
    // Kinds go in safe-state order, each with its channels in first-appearance order, and kinds
    // the step doesn't touch are left out.
    for (Kind kind : kSafeStateOrder) {
        KindPlan k{kind, {}};
        for (auto &[key, settings] : channels)
            if (key.first == kind) k.plan.push_back({key.second, settings});
        if (!k.plan.empty()) out.push_back(std::move(k));
    }
    return out;
}

void write_step(uint8_t slot, const SequenceStep &step, const Capabilities &caps) {
    // One apply_each per kind, in the order step_plans gives.
    for (const KindPlan &k : step_plans(step)) apply_each(slot, k.kind, k.plan, caps);
}

SequencePlan::SequencePlan(const Sequence &sequence) {
    if (sequence.steps.empty()) throw Error(Fault::Refused, "the sequence has no steps");
    for (const SequenceStep &step : sequence.steps) {
        offsets_.push_back(pass_);
        pass_ += to_ns(step.dwell_s);
    }
    if (sequence.count) total_ = *sequence.count * offsets_.size();
}

std::chrono::nanoseconds SequencePlan::offset(uint64_t k) const {
    // Whole passes times the pass's length, plus the dwells before the step in its pass: integers, no drift.
    return pass_ * int64_t(pass_of(k)) + offsets_[step_of(k)];
}

std::optional<std::chrono::nanoseconds> SequencePlan::length() const {
    if (!total_) return std::nullopt;
    // The end is the offset of the step after the last one: with count 2 and the three dwells
    // above, offset(6) is 2 × 1.75 = 3.5 s, so the last dwell is counted in.
    return offset(*total_);
}

}  // namespace tavlo::common
