// Durations as typed and as shown.
#include "tavlo_common/duration.h"

#include "tavlo_common/error.h"
#include "tavlo_common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace tavlo::common {
namespace {

// A suffix a duration may end with, paired with the microseconds in one unit.
struct UnitOf {
    std::string_view suffix;
    int64_t us;
};
// Each unit a length may end with, in microseconds.
constexpr UnitOf kUnits[] = {{"us", 1},        {"ms", 1000},         {"min", 60'000'000},
                             {"s", 1'000'000}, {"h", 3'600'000'000}, {"d", 86'400'000'000}};
// 366 days in microseconds: the longest duration parse_duration accepts.
constexpr int64_t kMaxUs = 366 * int64_t(86'400'000'000);

}  // namespace

std::chrono::microseconds parse_duration(std::string_view text, std::string_view what) {
    auto bad = [&](const std::string &why) -> Error {
        return Error(Fault::Syntax, "bad " + std::string(what) + " \"" + printable(text) + "\": " + why);
    };
    constexpr const char *kExpected =
        "expected a number with a unit us, ms, s, min, h or d (none: seconds), "
        "such as 100ms or 2h";
    size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    std::string_view digits = text.substr(0, end), suffix = text.substr(end);
    double value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A text such as "1.2.3" fails here: from_chars stops after "1.2", so ptr does not reach the
    // end of the digits.
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) throw bad(kExpected);
    int64_t unit = 0;
    if (suffix.empty()) unit = 1'000'000;
    if (suffix == "m") throw bad("\"m\" could be minutes or milliseconds: write min or ms");
    for (const UnitOf &u : kUnits)
        if (suffix == u.suffix) unit = u.us;
    if (unit == 0) throw bad(kExpected);
    double us = value * double(unit);
    if (!std::isfinite(us) || us > double(kMaxUs)) throw bad("longer than 366 days");
    // "0s" gives "must be more than zero"; "0.5us" is 0.5 us and gives "finer than a microsecond".
    if (us < 1) throw bad(value == 0 ? "must be more than zero" : "finer than a microsecond");
    // What the decimal text cannot say exactly in binary is no fraction of a microsecond.
    if (std::abs(us - std::round(us)) > std::max(1e-3, us * 1e-14)) throw bad("finer than a microsecond");
    return std::chrono::microseconds(int64_t(std::llround(us)));
}

// Tries units from days down to milliseconds and uses the first that divides evenly. 90 s = 90 000
// 000 us is not a whole number of minutes (remainder 30 000 000) but is whole seconds, giving
// "90s". Zero divides by days, giving "0d".
std::string duration_text(std::chrono::microseconds d) {
    int64_t us = d.count();
    // The largest unit it is a whole number of, else seconds with their decimals.
    for (auto [suffix, unit] :
         {std::pair{"d", int64_t(86'400'000'000)}, std::pair{"h", int64_t(3'600'000'000)},
          std::pair{"min", int64_t(60'000'000)}, std::pair{"s", int64_t(1'000'000)}, std::pair{"ms", int64_t(1000)}})
        if (us % unit == 0) return std::to_string(us / unit) + suffix;
    // Below a millisecond the value stays in microseconds: 250 gives "250us". 1500 us is not a
    // whole millisecond and goes on to "0.0015s".
    if (us < 1000) return std::to_string(us) + "us";
    return number(double(us) / 1e6) + "s";
}

}  // namespace tavlo::common
