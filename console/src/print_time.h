// Durations as the operator reads them: "h:mm:ss.hh", "m:ss.hh" or "s.hhs",
// by the leading non-zero unit, rounded to hundredths (halves up).
#pragma once

#include <string>

std::string FormatTime(double seconds);

enum class TimeOutput {
    AtCursor,  // at the cursor, flushed at once, without a line end (the monitor's field)
    Line,      // printed with a line end
};
void PrintTime(double seconds, TimeOutput output);
