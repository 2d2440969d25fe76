// Durations as the operator reads them: "h:mm:ss.hh", "m:ss.hh" or "s.hhs",
// by the leading non-zero unit, rounded to hundredths (halves up).
#pragma once

#include <string>

std::string FormatTime(double seconds);
// toConsole: at the cursor, without a line end; else standard output, with one.
void PrintTime(double seconds, bool toConsole);
