// Slew limits and the ramps they make: per channel a rate for each setpoint that slews (infinity, no limit, at
// start and *RST), and while a setpoint moves at a finite rate, its ramp on the server's loop. Each step of a
// ramp is a client of its own at the instrument's turns and is written through Instrument::apply as the client
// that asked for the change, so read-only, the device lock and the limits apply to every step. Switching off,
// *RST and the safe state never ramp: they stop the ramps they touch where they are, as a trip stops all.
//
// Whatever changes setpoints for a client (a SCPI setting, a local request, a recalled setup, a list's step)
// goes through apply() so that it ramps where a rate is set.
#pragma once

#include "instrument/client.h"
#include "instrument/ramp_plan.h"
#include "protection/protection.h"

#include "tavlo_common/board.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace tavlo::server {

class Instrument;

class Ramps {
public:
    // The shortest time between two steps of one ramp. A setpoint's write costs about 0.1 ms on the simulated
    // bus and under 1 ms on a 100 kHz bus (bench/server, bench_slew): at one write per 10 ms a ramp takes at
    // most a tenth of the bus, and a 1 s ramp is 100 steps.
    static constexpr std::chrono::milliseconds kInterval{10};

    Ramps(boost::asio::io_context &io, Instrument &instrument);
    ~Ramps();
    Ramps(const Ramps &) = delete;
    Ramps &operator=(const Ramps &) = delete;

    // The rate of q (a quantity that slews) on a channel of slot: infinity when none is set.
    double rate(uint8_t slot, const common::Quantity &q, unsigned channel) const;
    // Sets it for the channels (checked against the board's count, the rate by common::check_slew_rate) as a
    // setting guarded by the lock. A ramp running on one of them goes on from where it is at the new rate.
    void set_rate(const Client &client, uint8_t slot, const common::Quantity &q, const std::vector<unsigned> &channels,
                  double rate);
    // The fastest finite rate worth asking for: the channel's whole hardware range in one interval.
    static double max_rate(const common::Quantity &q, const common::Capabilities &caps);

    // Settings of several channels of one kind, as common::apply_each takes them (caps: the caller's, else the
    // board's), checked in full against the limits before anything moves. Switching, limits and setpoints
    // without a rate are written now in the safe order; each setpoint with a rate, on an output that is on
    // after this change, ramps there from where it is (a running ramp is replaced from its current value).
    // Throws Refused or common::Error as Instrument::apply does, with nothing written.
    void apply(const Client &client, uint8_t slot, common::Kind kind, const std::vector<common::ChannelSettings> &plan,
               const std::optional<common::Capabilities> &caps = std::nullopt, const char *name = "apply_settings");

    // Stops the ramps of slot where they are (switching off, the safe state).
    void stop(uint8_t slot);
    // *RST: the ramps of slot stopped and its rates back to infinity.
    void reset(uint8_t slot);
    // Ramps running now (all, or of one setpoint).
    size_t running() const { return ramps_.size(); }
    bool running(uint8_t slot, const common::Quantity &q, unsigned channel) const;

private:
    using Key = std::tuple<uint8_t, common::Kind, size_t, unsigned>;  // slot, kind, quantity's position, channel
    static Key key(uint8_t slot, const common::Quantity &q, unsigned channel);
    struct Ramp;
    void start(const Client &client, uint8_t slot, const common::Quantity &q, unsigned channel, double from,
               double to, double rate);
    void schedule(const std::shared_ptr<Ramp> &ramp);
    void step(const std::shared_ptr<Ramp> &ramp);
    void stop(const Key &key);
    void stop_all();

    boost::asio::io_context &io_;
    Instrument &instrument_;
    std::map<Key, double> rates_;
    std::map<Key, std::shared_ptr<Ramp>> ramps_;
    Protection::Subscription trips_;
};

}  // namespace tavlo::server
