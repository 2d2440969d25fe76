// Lengths of time as people type them for a recording: "100ms", "2.5s", "10min", "2h", "1d"; a bare number is
// seconds. Whole microseconds: a timer cannot keep anything finer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavlo::common {

// Throws Error(Syntax) naming the text (and what for: "--interval") for anything else: no number, an unknown
// unit, "m" (minutes or milliseconds?), zero or less, NaN, more than 366 days, or finer than a microsecond.
std::chrono::microseconds parse_duration(std::string_view text, std::string_view what);

// The shortest text in the units above that parse_duration reads back: "100ms", "2h", "1.5s", "250us".
std::string duration_text(std::chrono::microseconds d);

}  // namespace tavlo::common
