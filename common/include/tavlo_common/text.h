// Small text helpers the tools share: comparisons, number layouts, and foreign bytes made safe to show.
#pragma once

#include <string>
#include <string_view>

namespace tavlo::common {

// ASCII letters compared without case ("ON" equals "on"); other bytes as they are.
bool equals_nocase(std::string_view a, std::string_view b);

// v with exactly decimals digits after the point: fixed(1.5, 2) is "1.50".
std::string fixed(double v, int decimals);

// The shortest text that reads back as v: "2.5", "600", "1e-05"; "NaN", "+Inf", "-Inf" for the others.
std::string number(double v);

// A text from outside (a board's identity, a client's bytes) safe to put on a terminal, in a metric label or in
// XML: valid UTF-8 stays, but control characters and bytes that are not UTF-8 are shown as "\xNN" (a control
// character past 0x7F as "\u0085").
std::string printable(std::string_view text);

}  // namespace tavlo::common
