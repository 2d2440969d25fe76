// The drift of the board's clock against this computer's, with the bound of its error.
//
// The board counts its uptime in steps of kUptimeResolution (it truncates), and this computer knows only that
// the board counted somewhere within the exchange that read it. Between two readings the counted time is
// therefore uncertain by one step and the computer's time by half of each exchange's length: divided by the
// time between them, that is the uncertainty of the drift, which falls as the baseline grows. Over the first
// seconds it is far larger than any real drift (1000 ppm after one second), which is why a figure is shown
// only once it has settled.
#pragma once

#include <optional>

namespace tavlo::common {

// The step of the board's uptime counter, in seconds: TAVLO_GetUptime's fraction counts 1/1024 s.
inline constexpr double kUptimeResolution = 1.0 / 1024;

struct Drift {
    // An uncertainty this small tells a clock within a common quartz's tolerance (±20 ppm) from one outside it;
    // the counter's step alone allows it after 49 s, so a board read in exchanges shorter than 0.2 ms settles
    // within a minute.
    static constexpr double kSettledPpm = 20;
    // A large drift is clear long before: known to a tenth of itself, it is a figure worth showing.
    static constexpr double kSettledFraction = 0.1;

    double ppm = 0;              // positive: the board's clock runs fast
    double uncertainty_ppm = 0;  // the drift lies within ppm ± uncertainty_ppm

    bool settled() const {
        return uncertainty_ppm <= kSettledPpm || uncertainty_ppm <= kSettledFraction * (ppm < 0 ? -ppm : ppm);
    }
};

// Measures the drift of one board from its readings, since the first (a restarted board needs a new meter).
class DriftMeter {
public:
    // add(board, host)'s hold-back, for readers that do not know the length of their exchanges.
    static constexpr double kSettleSeconds = 10;
    // Samples of the first seconds compete to be the baseline: the one read in the shortest exchange may serve
    // better than the first (the first read after a start is often slow).
    static constexpr double kBaselineSeconds = 10;

    // One reading: the board's uptime, this computer's (steady) time at the middle of the exchange that read it
    // and the length of that exchange, all in seconds. The drift with the smallest uncertainty so far; nullopt
    // for the first reading.
    std::optional<Drift> add(double board_seconds, double host_seconds, double window_seconds);

    // The drift alone in ppm, taking the readings as instants; nullopt until kSettleSeconds have passed on the
    // computer (by then the counter's step is worth less than 100 ppm).
    std::optional<double> add(double board_seconds, double host_seconds);

private:
    struct Reading {
        double board = 0, host = 0, window = 0;
    };
    static Drift between(const Reading &from, const Reading &to);

    std::optional<Reading> first_, narrowest_;
    std::optional<Drift> best_;
};

}  // namespace tavlo::common
