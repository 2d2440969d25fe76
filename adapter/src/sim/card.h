// Model of a TAVLO card as it behaves on the I2C bus: write messages set its
// command pointer (and, with two data bytes, a value); read messages return
// the reply of the pointed command. Decodes commands from its own table, so
// that tests of the driver against it do not compare the encoder with itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvan::sim {

struct CardConfig {
    uint8_t analog_channels = 8;  // reported counts (may exceed what is addressable)
    uint8_t power_channels = 4;
    uint8_t digital_channels = 8;
    int16_t analog_min = -1000;  // 10 mV units
    int16_t analog_max = 1000;
    int16_t power_min = 0;  // 10 mV units
    int16_t power_max = 3000;
    int16_t power_max_current = 3000;  // mA
    bool has_5v = true, has_3v = true, has_temp = true;
    uint16_t supply_5v_mv = 5012;
    uint16_t supply_3v_mv = 3301;
    uint16_t temp_centikelvin = 29815;  // temp= at power-up (25 degrees Celsius)
    std::string product_id = "TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs";
    std::string firmware_date = "2026-11-20";
    uint32_t product_number = 4711001;
    uint16_t firmware_version = 0x0105;
    double uptime_start = 0.0;  // seconds at power-up
    double drift_ppm = 0.0;     // card clock against the host clock
    bool frozen_clock = false;  // uptime stays at uptime_start (deterministic tests)
    // Host seconds from a steady clock; null means std::chrono::steady_clock.
    // Tests put a hand-driven clock here to check drift and restart exactly.
    double (*clock)() = nullptr;
};

// The quantities the card stores per channel, in the order of its commands.
enum class Quantity : uint8_t {
    AnalogVolt,
    AnalogMin,
    AnalogMax,
    PowerVolt,
    PowerMin,
    PowerMax,
    PowerCurr,
    PowerMaxCurr,
};
inline constexpr int kQuantities = 8;
inline constexpr int kMaxChannels = 8;  // analog and digital; power has 4

// Everything a card remembers between exchanges, as plain bytes, so that
// it can live in a shared-memory segment and be copied whole.
struct CardState {
    uint8_t pointer = 0;
    int16_t values[kQuantities][kMaxChannels] = {};
    uint8_t analog_states = 0;
    uint8_t power_states = 0;
    uint8_t digital_out = 0;
    double started = 0.0;  // host seconds at the last power-up
    // What the temperature sensor reads: part of the state, so that a running
    // shared bus can be warmed up for every process at once.
    uint16_t temp_centikelvin = 29815;
};

class Card {
public:
    explicit Card(const CardConfig &config);
    // A write message. Returns false when the card does not acknowledge
    // (unknown command byte, malformed length).
    bool write(const uint8_t *data, size_t n);
    // A read message of n bytes for the current command pointer.
    bool read(uint8_t *out, size_t n);
    // Power cycle: setpoints back to defaults, uptime from uptime_start again.
    void restart();
    // The state, to keep elsewhere, and one kept elsewhere to go on from.
    const CardState &state() const { return s_; }
    void load(const CardState &state) { s_ = state; }

    // State, for tests and the simulated port's texts.
    const CardConfig &config() const { return config_; }
    uint8_t pointer() const { return s_.pointer; }
    // Stored signed count of a quantity (10 mV or mA); 0 for a channel the
    // card has no storage for.
    int16_t value(Quantity q, unsigned channel) const;
    uint8_t analog_states() const { return s_.analog_states; }
    uint8_t power_states() const { return s_.power_states; }
    uint8_t digital_outputs() const { return s_.digital_out; }
    void set_temperature(uint16_t centikelvin) { s_.temp_centikelvin = centikelvin; }
    // Seconds the card's clock shows now (drift and start value applied).
    double uptime() const;

private:
    double host_seconds() const;
    unsigned addressable(Quantity q) const;
    bool set_value(Quantity q, unsigned channel, int16_t v);
    bool set_state(uint8_t &states, unsigned count, uint8_t state, uint8_t channel);
    bool set_digital(uint8_t value, uint8_t mask);

    CardConfig config_;
    CardState s_;
};

}  // namespace korvan::sim
