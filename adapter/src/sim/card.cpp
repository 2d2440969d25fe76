/*
 * Simulates one card on the bus as a device driven by a command pointer. The first byte of each
 * write is decoded through a 256-entry table built at compile time from kRanges. One byte only
 * moves the pointer, three bytes also set a value, a state bit or the digital outputs, and every
 * other non-zero length is refused. read answers for whichever command the pointer holds, from the
 * config or from the mutable state in s_. restart, run by the constructor, resets that state from
 * the config, and set_value keeps each output clamped inside its limits whenever either side
 * changes.
 */
#include "sim/card.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

namespace korvan::sim {
namespace {

// What a command byte does; None fills every byte that no row of kRanges covers.
enum class Kind : uint8_t {
    None,  // not a command: never acknowledged
    Ident,
    ProductId,
    ProductNo,
    FwVersion,
    FwDate,
    Uptime,
    Supply5V,
    Supply3V,
    Temperature,
    Setpoint,
    AnalogStates,
    PowerStates,
    Digital,
    AnalogCap,
    PowerCap,
    DigitalCap,
};

// The card's command map, one row per range of command bytes. Per-channel
// ranges start at channel 0.
struct Range {
    uint8_t first;
    // count consecutive command bytes from first share kind and quantity; quantity matters only
    // for Setpoint rows.
    uint8_t count;
    Kind kind;
    Quantity quantity;
};
// build_decoder lets a later row overwrite an earlier one, so rows must not overlap. 0x09 with
// count 8 covers 0x09..0x10, so the analog minimums start at 0x11.
constexpr Range kRanges[] = {
    {0x00, 1, Kind::Ident, {}},
    {0x01, 1, Kind::ProductId, {}},
    {0x02, 1, Kind::ProductNo, {}},
    {0x03, 1, Kind::FwVersion, {}},
    {0x04, 1, Kind::FwDate, {}},
    {0x05, 1, Kind::Uptime, {}},
    {0x06, 1, Kind::Supply5V, {}},
    {0x07, 1, Kind::Supply3V, {}},
    {0x08, 1, Kind::Temperature, {}},
    {0x09, 8, Kind::Setpoint, Quantity::AnalogVolt},
    {0x11, 8, Kind::Setpoint, Quantity::AnalogMin},
    {0x19, 8, Kind::Setpoint, Quantity::AnalogMax},
    {0x21, 1, Kind::AnalogStates, {}},
    {0x22, 4, Kind::Setpoint, Quantity::PowerVolt},
    {0x26, 4, Kind::Setpoint, Quantity::PowerMin},
    {0x2A, 4, Kind::Setpoint, Quantity::PowerMax},
    {0x2E, 4, Kind::Setpoint, Quantity::PowerCurr},
    {0x32, 4, Kind::Setpoint, Quantity::PowerMaxCurr},
    {0x36, 1, Kind::PowerStates, {}},
    {0x37, 1, Kind::Digital, {}},
    {0x38, 1, Kind::AnalogCap, {}},
    {0x39, 1, Kind::PowerCap, {}},
    {0x3A, 1, Kind::DigitalCap, {}},
};

struct Decoded {
    Kind kind = Kind::None;
    Quantity quantity{};
    // Offset within the row: 0x0B decodes to AnalogVolt channel 2.
    uint8_t channel = 0;
};

// Expanded once at compile time, so that decoding a command byte is one
// indexed load.
constexpr std::array<Decoded, 256> build_decoder() {
    // Value-initialised, so bytes outside kRanges stay Kind::None.
    std::array<Decoded, 256> d{};
    for (const Range &r : kRanges)
        for (unsigned i = 0; i < r.count; ++i) d[r.first + i] = {r.kind, r.quantity, uint8_t(i)};
    return d;
}
constexpr std::array<Decoded, 256> kDecoder = build_decoder();

// Counts every quantity from PowerVolt on as a power quantity, so the order of Quantity matters
// here.
constexpr bool is_power(Quantity q) { return q >= Quantity::PowerVolt; }
// The quantity's position is its row in s_.values.
constexpr int idx(Quantity q) { return static_cast<int>(q); }

int16_t clamp(int16_t v, int16_t lo, int16_t hi) {
    // Example: clamp(5, 10, 3) raises hi to 10 and returns 10.
    if (hi < lo) hi = lo;  // inverted limits: the minimum wins
    return v < lo ? lo : (v > hi ? hi : v);
}

// Little-endian: 0x1234 is stored as 34h, 12h.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Card::Card(const CardConfig &config) : config_(config) { restart(); }

// When the config supplies a clock, it replaces the steady clock both for the restart stamp and
// for every uptime reading.
double Card::host_seconds() const { return config_.clock ? config_.clock() : steady_seconds(); }

// Clears all values and states, then loads the limits from the config. Each output starts at 0
// pulled inside its limits, so analog limits 1000..5000 start the output at 1000.
void Card::restart() {
    s_ = CardState{};
    for (unsigned ch = 0; ch < kMaxChannels; ++ch) {
        s_.values[idx(Quantity::AnalogMin)][ch] = config_.analog_min;
        s_.values[idx(Quantity::AnalogMax)][ch] = config_.analog_max;
        s_.values[idx(Quantity::AnalogVolt)][ch] = clamp(0, config_.analog_min, config_.analog_max);
    }
    // Power rows have four channels, the same as each power range in kRanges.
    for (unsigned ch = 0; ch < 4; ++ch) {
        s_.values[idx(Quantity::PowerMin)][ch] = config_.power_min;
        s_.values[idx(Quantity::PowerMax)][ch] = config_.power_max;
        s_.values[idx(Quantity::PowerMaxCurr)][ch] = config_.power_max_current;
        s_.values[idx(Quantity::PowerVolt)][ch] = clamp(0, config_.power_min, config_.power_max);
    }
    s_.temp_centikelvin = config_.temp_centikelvin;
    // Uptime counts from this stamp, so a restart takes it back to uptime_start.
    s_.started = host_seconds();
}

double Card::uptime() const {
    if (config_.frozen_clock) return config_.uptime_start;
    double elapsed = host_seconds() - s_.started;
    // Elapsed host time is scaled by the drift: at 100 ppm, 1000 s of host time adds 1000.1 s.
    return config_.uptime_start + elapsed * (1.0 + config_.drift_ppm * 1e-6);
}

int16_t Card::value(Quantity q, unsigned channel) const {
    unsigned limit = is_power(q) ? 4 : kMaxChannels;
    // A channel past the limit reads as 0 instead of indexing past the row.
    return channel < limit ? s_.values[idx(q)][channel] : 0;
}

// Channels the card accepts commands for: the reported count, but no more
// than its command ranges can address.
unsigned Card::addressable(Quantity q) const {
    // A card reporting 12 analog channels still accepts only channels 0..7.
    return is_power(q) ? (config_.power_channels < 4 ? config_.power_channels : 4)
                       : (config_.analog_channels < 8 ? config_.analog_channels : 8);
}

bool Card::set_value(Quantity q, unsigned ch, int16_t v) {
    // ch must already be below addressable for q; write checks this before calling.
    auto at = [&](Quantity k) -> int16_t & { return s_.values[idx(k)][ch]; };
    switch (q) {
    // Outputs are clamped, never refused, so set_value returns true in every case.
    case Quantity::AnalogVolt: at(q) = clamp(v, at(Quantity::AnalogMin), at(Quantity::AnalogMax)); break;
    case Quantity::PowerVolt: at(q) = clamp(v, at(Quantity::PowerMin), at(Quantity::PowerMax)); break;
    case Quantity::PowerCurr: at(q) = clamp(v, 0, at(Quantity::PowerMaxCurr)); break;
    // A changed limit pulls the output it guards back inside at once.
    case Quantity::AnalogMin:
    case Quantity::AnalogMax:
        at(q) = v;
        // With the output at 3000, a new maximum of 2500 leaves the output at 2500.
        at(Quantity::AnalogVolt) = clamp(at(Quantity::AnalogVolt), at(Quantity::AnalogMin), at(Quantity::AnalogMax));
        break;
    case Quantity::PowerMin:
    case Quantity::PowerMax:
        at(q) = v;
        at(Quantity::PowerVolt) = clamp(at(Quantity::PowerVolt), at(Quantity::PowerMin), at(Quantity::PowerMax));
        break;
    case Quantity::PowerMaxCurr:
        at(q) = v;
        at(Quantity::PowerCurr) = clamp(at(Quantity::PowerCurr), 0, at(Quantity::PowerMaxCurr));
        break;
    }
    return true;
}

// State byte 0xFF switches on, 0x00 off; anything else is malformed.
bool Card::set_state(uint8_t &states, unsigned count, uint8_t state, uint8_t channel) {
    // channel is the bit index: state 0xFF for channel 2 sets bit 0x04. Channels at or above count
    // are refused.
    if ((state != 0x00 && state != 0xFF) || channel >= count) return false;
    uint8_t bit = uint8_t(1u << channel);
    states = state ? uint8_t(states | bit) : uint8_t(states & ~bit);
    return true;
}

bool Card::set_digital(uint8_t value, uint8_t mask) {
    // At most eight contacts fit the byte. A count of 3 gives present 0x07, so mask 0x08 is
    // refused.
    unsigned count = config_.digital_channels < 8 ? config_.digital_channels : 8;
    uint8_t present = uint8_t((1u << count) - 1u);
    if (mask & ~present) return false;  // a contact the card does not have
    // Only the bits in mask change: outputs 0x05 with value 0x02 and mask 0x03 give 0x06.
    s_.digital_out = uint8_t((s_.digital_out & ~mask) | (value & mask));
    return true;
}

bool Card::write(const uint8_t *data, size_t n) {
    if (n == 0) return true;  // address only: acknowledged, nothing changes
    const Decoded &d = kDecoder[data[0]];
    // An unknown command byte is refused at every length. A setpoint past the addressable channels
    // is refused even as a bare pointer write.
    if (d.kind == Kind::None) return false;
    if (d.kind == Kind::Setpoint && d.channel >= addressable(d.quantity)) return false;
    // A single byte is a query: it only aims the next read, and this holds for query-only commands
    // too.
    if (n == 1) {
        s_.pointer = data[0];
        return true;
    }
    // Two bytes, or more than three, are refused.
    if (n != 3) return false;
    bool accepted = false;
    switch (d.kind) {
    // The value comes low byte first and is read as signed: 18h, FCh gives 0xFC18, which is -1000.
    case Kind::Setpoint: accepted = set_value(d.quantity, d.channel, int16_t(uint16_t(data[1] | data[2] << 8))); break;
    case Kind::AnalogStates:
        // The data bytes are the state, then the channel.
        accepted = set_state(s_.analog_states, addressable(Quantity::AnalogVolt), data[1], data[2]);
        break;
    case Kind::PowerStates:
        accepted = set_state(s_.power_states, addressable(Quantity::PowerVolt), data[1], data[2]);
        break;
    // The data bytes are the value, then the mask.
    case Kind::Digital: accepted = set_digital(data[1], data[2]); break;
    default: break;  // query-only command
    }
    // A refused write leaves the pointer where it was.
    if (accepted) s_.pointer = data[0];
    return accepted;
}

bool Card::read(uint8_t *out, size_t n) {
    // The longest fixed reply is seven bytes (PowerCap).
    uint8_t fixed[8];
    size_t len = 0;
    const std::string *text = nullptr;
    // Replies of one byte or one 16-bit word.
    auto byte = [&](uint8_t v) {
        fixed[0] = v;
        len = 1;
    };
    auto word = [&](uint16_t v) {
        put16(fixed, v);
        len = 2;
    };
    // The reply depends only on the pointer, and reads never move it, so repeated reads answer the
    // same command.
    const Decoded &d = kDecoder[s_.pointer];
    switch (d.kind) {
    case Kind::None: break;                 // unreachable: the pointer only takes known commands
    case Kind::Ident: word(0x9669); break;  // 69h, 96h
    case Kind::ProductId: text = &config_.product_id; break;
    case Kind::ProductNo:
        // The 32-bit product number goes out as two little-endian words, low word first.
        put16(fixed, uint16_t(config_.product_number));
        put16(fixed + 2, uint16_t(config_.product_number >> 16));
        len = 4;
        break;
    case Kind::FwVersion: word(config_.firmware_version); break;
    case Kind::FwDate: text = &config_.firmware_date; break;
    case Kind::Uptime: {
        double up = std::fmod(uptime(), 4294967296.0);  // the seconds counter wraps
        // fmod keeps the sign of its input, so a negative or NaN uptime would pass through; both
        // are read as 0.
        if (!(up >= 0)) up = 0;
        auto secs = uint32_t(up);
        // The fraction is in 1/1024 s: 12.5 s gives seconds 12 and fraction 512. The reply is the
        // low word of seconds, then the high word, then the fraction.
        auto frac = uint16_t((up - secs) * 1024.0);
        put16(fixed, uint16_t(secs));
        put16(fixed + 2, uint16_t(secs >> 16));
        put16(fixed + 4, frac);
        len = 6;
        break;
    }
    // When the supply is absent, 0x8000 goes out in place of the millivolt value.
    case Kind::Supply5V: word(config_.has_5v ? config_.supply_5v_mv : 0x8000); break;
    case Kind::Supply3V: word(config_.has_3v ? config_.supply_3v_mv : 0x8000); break;
    case Kind::Temperature: word(config_.has_temp ? s_.temp_centikelvin : 0xFFFF); break;
    case Kind::Setpoint: word(uint16_t(s_.values[idx(d.quantity)][d.channel])); break;
    case Kind::AnalogStates: byte(s_.analog_states); break;
    case Kind::PowerStates: byte(s_.power_states); break;
    case Kind::Digital: byte(s_.digital_out); break;
    case Kind::AnalogCap:
        put16(fixed, uint16_t(config_.analog_min));
        put16(fixed + 2, uint16_t(config_.analog_max));
        fixed[4] = config_.analog_channels;
        len = 5;
        break;
    case Kind::PowerCap:
        put16(fixed, uint16_t(config_.power_min));
        put16(fixed + 2, uint16_t(config_.power_max));
        put16(fixed + 4, uint16_t(config_.power_max_current));
        fixed[6] = config_.power_channels;
        len = 7;
        break;
    case Kind::DigitalCap: byte(config_.digital_channels); break;
    }
    // Past its reply the card sends 0xFF (released bus), past a text zeros.
    const uint8_t *src = text ? reinterpret_cast<const uint8_t *>(text->data()) : fixed;
    // A text reply is as long as the string itself, with no terminator.
    if (text) len = text->size();
    // A short read cuts the reply and a longer one pads it: a 4-byte read of Ident gives 69h, 96h,
    // FFh, FFh.
    size_t k = n < len ? n : len;
    if (k) std::memcpy(out, src, k);
    if (n > k) std::memset(out + k, text ? 0x00 : 0xFF, n - k);
    // Reads are acknowledged whatever the pointer holds.
    return true;
}

}  // namespace korvan::sim
