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

void Progress() {
    if (DebugMode) con::Print("Getting uptime:\n");
}

// One monitor run: its line's columns, the query count and the clocks.
struct MonitorRun {
    MonitorLine line;
    uint32_t queries = 0;
    uint32_t start = 0;      // before the first query
    uint32_t last_rate = 0;  // when the rate was last drawn
    bool have_first = false;
    double first_uptime = 0.0;
};

// The uptime and its drift against this computer's clock, when the uptime
// has moved by more than a hundredth since it was last shown (either
// direction: a restarted board shows its new uptime at once). Each field is
// erased, then written, in one flush: the screen never shows a half-updated
// field.
void DrawUptime(MonitorRun &run, uint32_t now) {
    if (!(std::fabs(DeviceUptime - LastShownUptime) > 0.01)) return;
    con::GotoX(run.line.uptime);
    con::ClearTo(run.line.diff_label);
    PrintTime(DeviceUptime, TimeOutput::AtCursor);
    LastShownUptime = DeviceUptime;
    const double elapsed = static_cast<double>(static_cast<uint32_t>(now - run.start)) * 0.001;
    con::GotoX(run.line.diff);
    con::ClearTo(run.line.rate_label);
    con::PrintAndFlush("%5.2lfs", (DeviceUptime - run.first_uptime) - elapsed);
}

// The query rate, averaged over the whole run, at most every 100 ms.
void DrawRate(MonitorRun &run, uint32_t now) {
    if (static_cast<uint32_t>(now - run.last_rate) <= 100) return;
    // now - start >= now - last_rate > 0.
    con::GotoX(run.line.rate);
    con::ClearToEol();
    con::PrintAndFlush("%.2lf", run.queries * 1000.0 / static_cast<uint32_t>(now - run.start));
    run.last_rate = now;
}

// A successful query: counted and drawn.
void Answered(MonitorRun &run) {
    ++run.queries;
    const uint32_t now = con::ClockMs();
    if (!run.have_first) {
        run.first_uptime = DeviceUptime;
        run.have_first = true;
    }
    DrawUptime(run, now);
    DrawRate(run, now);
}

// Between two queries: a pause when no key is waiting, else the key is
// taken. True when it ends the run: Esc, or the end of the input (without
// further input nothing could ever end it). Other keys are swallowed.
bool StopRequested() {
    if (!con::KeyWaiting()) {
        // A 1 ms period: the wake-up latency of one pause is taken off the
        // next, so the rate stays at its 1000 per second limit.
        con::PaceMs(1);
        return false;
    }
    const int key = con::ReadKey();
    return key == con::KeyEsc || key == con::KeyInputEnd;
}

}  // namespace

void ShowUptime() {
    Progress();
    if (!Succeeded(TAVLO_GetUptime(&DeviceUptime), "TAVLO_GetUptime")) return;
    con::Print("Uptime: ");
    PrintTime(DeviceUptime, TimeOutput::Line);
}

void MonitorUptime() {
    Progress();
    if (!QuietMode) con::Print("Press 'Esc' to quit\n");
    MonitorRun run;
    run.line = WriteLabels();
    run.start = con::ClockMs();
    run.last_rate = run.start;
    for (;;) {
        // A failed query is reported, not counted and draws nothing; the
        // pass still looks for Esc, so a failing board cannot hold the
        // operator.
        if (Succeeded(TAVLO_GetUptime(&DeviceUptime), "TAVLO_GetUptime")) Answered(run);
        if (StopRequested()) {
            con::Print("\n");
            return;
        }
    }
}
