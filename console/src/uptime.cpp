// The uptime commands: 'u' reads the board's uptime once, 'U' watches it
// live with its drift against this computer's clock and the query rate.
#include "commands.h"
#include "io/console_io.h"
#include "print_time.h"
#include "report.h"
#include "state.h"

#include <tavlo.h>

#include <cmath>
#include <cstdint>

namespace {

// Kept for the whole program run, so that a second monitor run knows what
// the first one left on the screen.
double DeviceUptime = 0.0;
double LastShownUptime = 0.0;

// Columns of one monitor run's line. A field is cleared up to where the next
// label's text begins, so a shorter value leaves nothing of a longer one.
struct MonitorLine {
    int uptime = 1;
    int diff_label = 1;  // where "Diff. to PC/s: " begins
    int diff = 1;
    int rate_label = 1;  // where "Queries/s: " begins
    int rate = 1;
};

MonitorLine WriteLabels() {
    MonitorLine line;
    con::PrintAndFlush("Device uptime: ");
    line.uptime = con::WhereX();
    con::PrintAndFlush("               ");
    line.diff_label = con::WhereX();
    con::PrintAndFlush("Diff. to PC/s: ");
    line.diff = con::WhereX();
    con::PrintAndFlush("               ");
    line.rate_label = con::WhereX();
    con::PrintAndFlush("Queries/s: ");
    line.rate = con::WhereX();
    return line;
}

void SingleReading() {
    if (TAVLO_GetUptime(&DeviceUptime) != 0) {
        ReportError("TAVLO_GetUptime");
        FlushBuffers();
        return;
    }
    con::Print("Uptime: ");
    PrintTime(DeviceUptime, false);
}

void Monitor() {
    if (!QuietMode) con::Print("Press 'Esc' to quit\n");
    const MonitorLine line = WriteLabels();

    uint32_t queries = 0;
    const uint32_t start = con::ClockMs();
    uint32_t last_rate = start;
    bool have_first = false;
    double first_uptime = 0.0;

    for (;;) {
        if (TAVLO_GetUptime(&DeviceUptime) != 0) {
            // Not counted and nothing drawn; the pass still pauses and looks
            // for Esc below, so a failing board cannot hold the operator.
            ReportError("TAVLO_GetUptime");
            FlushBuffers();
        } else {
            ++queries;
            const uint32_t now = con::ClockMs();
            if (!have_first) {
                first_uptime = DeviceUptime;
                have_first = true;
            }
            // Either direction: a restarted board shows its new uptime at once.
            // Each field is erased, then written, in one flush: the screen
            // never shows a half-updated field.
            if (std::fabs(DeviceUptime - LastShownUptime) > 0.01) {
                con::GotoX(line.uptime);
                con::ClearTo(line.diff_label);
                PrintTime(DeviceUptime, true);
                LastShownUptime = DeviceUptime;
                const double elapsed = static_cast<double>(static_cast<uint32_t>(now - start)) * 0.001;
                con::GotoX(line.diff);
                con::ClearTo(line.rate_label);
                con::PrintAndFlush("%5.2lfs", (DeviceUptime - first_uptime) - elapsed);
            }
            if (static_cast<uint32_t>(now - last_rate) > 100) {
                // Average over the whole run; now - start >= now - last_rate > 0.
                con::GotoX(line.rate);
                con::ClearToEol();
                con::PrintAndFlush("%.2lf", queries * 1000.0 / static_cast<uint32_t>(now - start));
                last_rate = now;
            }
        }
        if (!con::KeyWaiting()) {
            // A 1 ms period: the wake-up latency of one pause is taken off
            // the next, so the rate stays at its 1000 per second limit.
            con::PaceMs(1);
            continue;
        }
        const int key = con::ReadKey();
        // Without further input nothing could ever end the run.
        if (key == con::KeyEsc || key == con::KeyInputEnd) {
            con::Print("\n");
            return;
        }
    }
}

}  // namespace

void Uptime() {
    if (DebugMode) con::Print("Getting uptime:\n");
    if (CurrentKey == 'U')
        Monitor();
    else
        SingleReading();
}
