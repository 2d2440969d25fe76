// What a ramp costs and how well it keeps time, in process on a private simulated bus: a setpoint's write through
// the instrument (what sets the ramps' step interval), then a 0 to 10 V ramp at 10 V/s, alone and beside a
// client that writes as fast as its turns allow, its last step against the planned 1 s.
//
//   bench_slew [--writes N]
#include "instrument/instrument.h"

#include "tavlo_common/board.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace common = tavlo::common;
using tavlo::server::Client;
using tavlo::server::FrontEnd;
using tavlo::server::Instrument;
using Clock = std::chrono::steady_clock;

namespace {

const Client kClient{FrontEnd::Raw, "127.0.0.1", 0};
const common::Quantity &volt() { return *common::find_quantity(common::Kind::Analog, "volt"); }

// Microseconds per write of analog 1's setpoint as a ramp's step makes it.
double write_cost(Instrument &in, int writes) {
    common::Capabilities caps = common::read_capabilities(5);
    auto start = Clock::now();
    for (int i = 0; i < writes; ++i)
        in.apply(kClient, 5, Instrument::Change::Settings, "bench", [&] {
            common::apply_to_channel(5, common::Kind::Analog, 1, {{&volt(), (i % 100) * 0.01}}, caps);
        });
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / writes;
}

// Seconds from the ramp's start to its last write; busy: another client's writes fill every turn meanwhile.
double ramp_end(boost::asio::io_context &io, Instrument &in, bool busy) {
    common::apply(5, common::Kind::Analog, {1, 2}, {{&volt(), 0}, {common::find_quantity(common::Kind::Analog, "on"), 1}});
    in.ramps().set_rate(kClient, 5, volt(), {1}, 10);
    tavlo::server::Scheduler::Queue other(in.turns());
    common::Capabilities caps = common::read_capabilities(5);
    std::function<void()> write_other = [&] {
        in.apply(kClient, 5, Instrument::Change::Settings, "other", [&] {
            common::apply_to_channel(5, common::Kind::Analog, 2, {{&volt(), 1}}, caps);
        });
        if (in.ramps().running()) other.push(write_other);
    };
    auto start = Clock::now();
    in.ramps().apply(kClient, 5, common::Kind::Analog, {{1, {{&volt(), 10}}}});
    if (busy) other.push(write_other);
    Clock::time_point last = start;
    double seen = 0;
    while (in.ramps().running()) {
        io.run_one();
        double v = common::read_quantity(5, volt(), 1);
        if (v != seen) last = Clock::now(), seen = v;
    }
    io.restart();
    io.poll();
    io.restart();
    if (seen != 10) std::fprintf(stderr, "bench_slew: the ramp ended at %.2f V, not 10 V\n", seen);
    return std::chrono::duration<double>(last - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    int writes = 5000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--writes") && i + 1 < argc) {
            writes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_slew [--writes N]\n");
            return 2;
        }
    }
    common::open_adapter(std::string("sim:slot=5"));
    boost::asio::io_context io;
    Instrument in(io, 5, false);
    double cost = write_cost(in, writes > 0 ? writes : 1);
    double interval_us = std::chrono::duration<double, std::micro>(tavlo::server::Ramps::kInterval).count();
    std::printf("setpoint write: %.1f us (%d writes); step interval %.0f ms = %.0f writes: a ramp takes %.2f%% of "
                "the bus\n",
                cost, writes, interval_us / 1000, interval_us / cost, 100 * cost / interval_us);
    for (bool busy : {false, true}) {
        double end = ramp_end(io, in, busy);
        double error_ms = (end - 1.0) * 1000;
        std::printf("ramp 0 to 10 V at 10 V/s%s: last step after %.4f s, %+.2f ms from the plan = %+.3f steps\n",
                    busy ? " beside a client writing every turn" : "", end, error_ms,
                    error_ms / (interval_us / 1000));
    }
    return 0;
}
