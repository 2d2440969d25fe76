// The time formatter of the uptime commands.
#include "print_time.h"

#include "io/console_io.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

std::string FormatTime(double seconds) {
    // Whole hundredths, halves up. Kept in 64 bits: the board's uptime can
    // pass 2^32 s (its fraction field may carry whole seconds), and a
    // negative or non-finite value has no time to show.
    double h100 = std::floor(seconds * 100.0 + 0.5);
    if (!(h100 >= 0.0)) h100 = 0.0;
    if (h100 > 1e17) h100 = 1e17;
    uint64_t whole = static_cast<uint64_t>(h100);
    uint64_t total = whole / 100;
    unsigned hundredths = static_cast<unsigned>(whole % 100);
    uint64_t hours = total / 3600;
    unsigned minutes = static_cast<unsigned>(total / 60 % 60);
    unsigned secs = static_cast<unsigned>(total % 60);

    char text[48];
    if (hours != 0)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u.%02u", hours, minutes, secs, hundredths);
    else if (minutes != 0)
        std::snprintf(text, sizeof text, "%u:%02u.%02u", minutes, secs, hundredths);
    else
        std::snprintf(text, sizeof text, "%u.%02us", secs, hundredths);
    return text;
}

void PrintTime(double seconds, TimeOutput output) {
    const std::string text = FormatTime(seconds);
    if (output == TimeOutput::AtCursor)
        con::PrintAndFlush("%s", text.c_str());
    else
        con::Print("%s\n", text.c_str());
}
