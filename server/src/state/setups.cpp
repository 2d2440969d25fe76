// The saved setups and their file.
#include "state/setups.h"

#include "state/file_text.h"

#include "tavlo_common/error.h"
#include "tavlo_common/slew.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace tavlo::server {
namespace {

// Every parsing error in this file leaves through here as Fault::Failed with a located message.
[[noreturn]] void failed(const std::string &text) { throw common::Error(common::Fault::Failed, text); }

// Refuses a missing key, a value that is not a number, or a non-finite value. The message starts
// with where, for example "setup 3 psu 2".
double number_of(const nlohmann::json &doc, const std::string &key, const std::string &where) {
    if (!doc.contains(key) || !doc[key].is_number() || !std::isfinite(doc[key].get<double>()))
        failed(where + ": \"" + key + "\" is not a number");
    return doc[key].get<double>();
}

// Only a non-negative integer is accepted, so -1 and 2.5 are refused. 0 and 256 fail the range
// check.
unsigned channel_of(const nlohmann::json &doc, const std::string &where) {
    if (!doc.contains("channel") || !doc["channel"].is_number_unsigned() || doc["channel"].get<unsigned>() < 1 ||
        doc["channel"].get<unsigned>() > 255)
        failed(where + ": \"channel\" is not 1..255");
    return doc["channel"].get<unsigned>();
}

}  // namespace

std::string to_json(const std::map<int, Setup> &setups) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto &[n, setup] : setups) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        // Every kind gets a list, even an empty one, so the file always names all kinds.
        for (common::Kind kind : common::kKinds) one[std::string(common::kind_name(kind))] = nlohmann::ordered_json::array();
        for (const Setup::Channel &c : setup.channels) {
            nlohmann::ordered_json ch = {{"channel", c.channel}};
            auto qs = common::quantities(c.kind);
            // Values are written under their quantity names, up to the shorter of the quantity
            // list and the value list.
            for (size_t i = 0; i < qs.size() && i < c.values.size(); ++i) ch[std::string(qs[i].name)] = c.values[i];
            one[std::string(common::kind_name(c.kind))].push_back(ch);
        }
        nlohmann::ordered_json slews = nlohmann::ordered_json::array();
        for (const Setup::Slew &s : setup.slews)
            slews.push_back({{"kind", std::string(common::kind_name(s.kind))},
                             {"name", std::string(common::quantities(s.kind)[s.quantity].name)},
                             {"channel", s.channel},
                             {"rate", s.rate}});
        one["slew"] = slews;
        doc[std::to_string(n)] = one;
    }
    // The map is wrapped as {"setups": {"0": {...}, ...}} and indented by two spaces, with a
    // trailing newline. Since the keys are single digits, the map's order is also the file's
    // order.
    return nlohmann::ordered_json{{"setups", doc}}.dump(2) + "\n";
}

std::map<int, Setup> setups_from_json(const std::string &text) {
    // Parsing without exceptions turns bad text into a discarded value. That value is then refused
    // with this file's own message.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("setups") || !doc["setups"].is_object())
        failed("not a JSON object with \"setups\"");
    std::map<int, Setup> out;
    for (const auto &[key, one] : doc["setups"].items()) {
        std::string where = "setup " + key;
        // Only a single digit is a key. "10", "05" and "-1" are refused.
        if (key.size() != 1 || key[0] < '0' || key[0] > '9') failed(where + ": not a number 0..9");
        if (!one.is_object()) failed(where + ": not an object");
        Setup setup;
        for (common::Kind kind : common::kKinds) {
            std::string kind_name(common::kind_name(kind));
            // A missing kind means no channels of that kind, although to_json always writes every
            // kind.
            if (!one.contains(kind_name)) continue;
            if (!one[kind_name].is_array()) failed(where + ": \"" + kind_name + "\" is not a list");
            for (const nlohmann::json &ch : one[kind_name]) {
                if (!ch.is_object()) failed(where + ": an entry of \"" + kind_name + "\" is not an object");
                Setup::Channel c{kind, channel_of(ch, where), {}};
                std::string at = where + " " + kind_name + " " + std::to_string(c.channel);
                // Every quantity of the kind must be present. Values are pushed in quantities()
                // order, which is the order Setup::Channel::values expects.
                for (const common::Quantity &q : common::quantities(kind))
                    c.values.push_back(number_of(ch, std::string(q.name), at));
                setup.channels.push_back(std::move(c));
            }
        }
        if (one.contains("slew")) {
            if (!one["slew"].is_array()) failed(where + ": \"slew\" is not a list");
            for (const nlohmann::json &s : one["slew"]) {
                if (!s.is_object() || !s.contains("kind") || !s["kind"].is_string() || !s.contains("name") ||
                    !s["name"].is_string())
                    failed(where + ": a slew is not {\"kind\", \"name\", \"channel\", \"rate\"}");
                auto kind = common::parse_kind(s["kind"].get<std::string>());
                const common::Quantity *q = kind ? common::find_quantity(*kind, s["name"].get<std::string>()) : nullptr;
                // An unknown kind, an unknown name, or a quantity that does not slew is refused.
                // Checking q alone also covers an unknown kind, because q is null then.
                if (!q || !common::slews(*q)) failed(where + ": a slew of no known setpoint");
                double rate = number_of(s, "rate", where + " slew");
                // number_of has already made the rate finite, so only zero and negative rates
                // remain to be refused here.
                if (rate <= 0) failed(where + ": a slew rate is not above 0");
                setup.slews.push_back({*kind, common::quantity_index(*q), channel_of(s, where), rate});
            }
        }
        out[key[0] - '0'] = std::move(setup);
    }
    return out;
}

// An existing path is accepted as it stands after mkdir. Any other mkdir error is reported with
// strerror.
void Setups::keep_in(const std::string &dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        failed("cannot make the state directory " + dir + ": " + std::strerror(errno));
    std::string path = dir + "/setups.json";
    std::map<int, Setup> loaded;
    // No file means no saved setups. Loading goes into a local map, so setups_, dir_ and path_
    // stay as they were when reading or parsing throws.
    if (std::optional<std::string> text = read_file_text(path)) {
        try {
            loaded = setups_from_json(*text);
        } catch (const common::Error &e) {
            // The parse error is thrown again with the file's path in front.
            failed(path + ": " + e.what());
        }
    }
    // The in-memory setups are replaced wholesale. Setups saved before keep_in are dropped in
    // favour of the file's.
    setups_ = std::move(loaded);
    dir_ = dir;
    path_ = path;
}

void Setups::save(int n, const Setup &setup) {
    // The new map is built apart from setups_ and written first. If the write throws, setups_
    // still holds the old setup, as the header promises.
    std::map<int, Setup> next = setups_;
    next[n] = setup;
    if (kept()) write_file_atomically(dir_, path_, to_json(next));
    setups_ = std::move(next);
}

std::optional<Setup> Setups::get(int n) const {
    auto it = setups_.find(n);
    if (it == setups_.end()) return std::nullopt;
    // The setup is returned as a copy, so later saves do not change what the caller holds.
    return it->second;
}

}  // namespace tavlo::server
