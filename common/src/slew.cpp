// Which setpoints slew and what a rate may be.
#include "tavlo_common/slew.h"

#include "tavlo_common/error.h"
#include "tavlo_common/owner.h"
#include "tavlo_common/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavlo::common {

// A setpoint slews unless its unit is Unit::State, and no other role slews; set_slew refuses any
// quantity that fails this test.
bool slews(const Quantity &q) { return q.role == Role::Setpoint && q.unit != Unit::State; }

std::string slew_unit(Unit unit) { return std::string(unit_symbol(unit)) + "/s"; }

// Rates above zero pass, and +infinity counts as no limit. NaN, zero and negative rates throw a
// Refusal whose range runs from 0 to infinity. The rate comes back unchanged so a caller can use
// the call inline.
double check_slew_rate(double rate, Unit unit) {
    // NaN needs its own test: `NaN <= 0` is false, so without it NaN would pass.
    if (std::isnan(rate) || rate <= 0) {
        Refusal r;
        r.quantity = "slew";
        r.value = rate;
        r.low = 0;
        r.high = std::numeric_limits<double>::infinity();
        throw Error(r, "a slew rate must be above 0 " + slew_unit(unit) + " (inf for no limit), not " +
                           (std::isnan(rate) ? std::string("NaN") : number(rate)));
    }
    return rate;
}

// The unit suffix is matched in any case, and the rest must then be "inf", "infinity" or a
// complete number. With a unit whose symbol is V, "2.5v/s" loses "v/s", leaves "2.5" and returns
// 2.5.
double parse_slew_rate(std::string_view text, Unit unit) {
    std::string_view number_text = text;
    std::string unit_text = slew_unit(unit);
    auto ends_with = [&](std::string_view suffix) {
        if (number_text.size() < suffix.size()) return false;
        std::string_view tail = number_text.substr(number_text.size() - suffix.size());
        for (size_t i = 0; i < suffix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(tail[i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
                return false;
        return true;
    };
    // A suffix is stripped at most once. In "10 V/s" the space stays on "10 ", and from_chars then
    // stops short of the end, so the text is refused.
    if (ends_with(unit_text)) number_text.remove_suffix(unit_text.size());
    // The size test makes the whole remaining text "inf" in any case, so "5inf" does not count as
    // infinity.
    if (ends_with("inf") && number_text.size() == 3) return std::numeric_limits<double>::infinity();
    if (ends_with("infinity") && number_text.size() == 8) return std::numeric_limits<double>::infinity();
    std::string_view digits = number_text;
    // from_chars does not take a leading '+', so one is dropped here. A lone "+" leaves digits
    // empty and is a syntax error.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double rate = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rate);
    // Trailing characters fail as well, so "10x" is refused rather than read as 10.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw Error(Fault::Syntax, "bad slew rate \"" + printable(text) + "\": expected a rate in " + unit_text +
                                       " such as 10 or 10" + unit_text + ", or inf");
    // Syntax is checked first, so malformed text and an out-of-range number give different faults.
    return check_slew_rate(rate, unit);
}

std::string slew_text(double rate, Unit unit) {
    // Infinity is written as "inf", which parse_slew_rate also accepts.
    return std::isinf(rate) ? "inf" : number(rate) + " " + slew_unit(unit);
}

// Items without '=', or named other than slew and currslew, keep their order in items. Each
// recognised item becomes one SlewSetting.
std::vector<SlewSetting> take_slew_settings(Kind kind, std::vector<std::string_view> &items) {
    std::vector<SlewSetting> out;
    std::vector<std::string_view> rest;
    for (std::string_view item : items) {
        size_t eq = item.find('=');
        std::string_view name = item.substr(0, eq);
        if (eq == std::string_view::npos || (name != "slew" && name != "currslew")) {
            rest.push_back(item);
            continue;
        }
        const Quantity *q = nullptr;
        // slew= targets the kind's "volt" quantity and currslew= its "curr" quantity. A digital
        // kind looks up neither, so both are refused.
        if (kind != Kind::Digital) q = find_quantity(kind, name == "slew" ? "volt" : "curr");
        // currslew= is refused for every kind except Power, even where that kind has a "curr"
        // quantity.
        if (!q || (name == "currslew" && kind != Kind::Power))
            throw Error(Fault::Refused, std::string(kind_name(kind)) + " outputs take no " + std::string(name) +
                                            "= (slew= is a voltage's rate, currslew= a power output's current's)");
        // Duplicates are found by quantity pointer, so a second slew= is a syntax fault.
        for (const SlewSetting &s : out)
            if (s.quantity == q) throw Error(Fault::Syntax, std::string(name) + "= given twice");
        out.push_back({q, parse_slew_rate(item.substr(eq + 1), q->unit)});
    }
    // items changes only after every item has been accepted, so a throw leaves the caller's list
    // as it was.
    items = std::move(rest);
    return out;
}

void set_slew(uint8_t slot, const Quantity &q, const std::vector<unsigned> &channels, double rate) {
    if (!slews(q))
        throw Error(Fault::Refused, "the " + std::string(q.label) + " of " + std::string(kind_name(q.kind)) +
                                        " outputs takes no slew rate");
    check_slew_rate(rate, q.unit);
    // The rate is valid by now, but it is still refused unless the owner link is up.
    if (!owner::linked())
        throw Error(Fault::Refused, "a slew rate needs tavlo-scpid owning the bus: no server runs to ramp over time");
    local::Request request;
    request.op = local::Op::SetSlew;
    request.slot = slot;
    request.kind = q.kind;
    request.quantity = &q;
    request.channels = channels;
    request.rate = rate;
    owner::ask_ok(request);
}

}  // namespace tavlo::common
