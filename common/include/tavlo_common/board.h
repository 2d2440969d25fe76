// Operations on a board through the C API: open the adapter, choose the
// slot, read capabilities and channels, check and apply settings.
//
// Every operation that touches the board takes its slot and selects it
// first: the adapter has one selected slot per process, and a server
// serves clients of different slots in turn. Failed calls throw
// Error(Call) with the adapter's texts.
#pragma once

#include "tavlo_common/error.h"
#include "tavlo_common/parse.h"
#include "tavlo_common/quantities.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::common {

// Opens the adapter's port. port is a KORVAN_PORT text; nullopt keeps the
// environment's (the adapter reads the variable when it opens).
void open_adapter(const std::optional<std::string> &port);

void select_slot(uint8_t slot);
// Presence check of a TAVLO in the slot (selects it).
bool board_present(uint8_t slot);
// Every slot 0..255 with a TAVLO, in order.
std::vector<uint8_t> scan_slots();

// The slot to use: the explicit text if given, else the TAVLO_SLOT
// environment variable, else the one board a scan finds. Errors:
// Syntax for a bad number, NoBoard when the scan finds none, Ambiguous
// when it finds several (both messages list what was found).
uint8_t choose_slot(const std::optional<std::string> &slot_text);

struct Capabilities {
    struct {
        unsigned count = 0;
        double min = 0, max = 0;
    } analog;
    struct {
        unsigned count = 0;
        double min = 0, max = 0, currmax = 0;
    } power;
    struct {
        unsigned count = 0;
    } digital;

    unsigned count(Kind kind) const;
};
Capabilities read_capabilities(uint8_t slot);

// Throws Error(Refused) when a 1-based channel is beyond the kind's count.
void check_channels(Kind kind, const std::vector<unsigned> &channels, const Capabilities &caps);
// 1..count of the kind.
std::vector<unsigned> all_channels(Kind kind, const Capabilities &caps);

// Every quantity of one channel as the board reads it, values in the
// order of quantities(kind), rounded to the board's step; states 0 or 1.
struct ChannelReading {
    Kind kind;
    unsigned channel;  // 1-based
    std::vector<double> values;

    double value(std::string_view name) const;
};
std::vector<ChannelReading> read_channels(uint8_t slot, Kind kind, const std::vector<unsigned> &channels);

// Checks settings of one channel against the hardware limits and the
// channel's own limits as they will be after this command's limit
// settings. current is the channel as read now. Throws Error(Refused)
// naming the limits.
void check_settings(const std::vector<Setting> &settings, const ChannelReading &current, const Capabilities &caps);

// The settings in the order they are safe to send: switching off, limits
// (ordered so minimum never passes maximum on the way), setpoints,
// switching on.
std::vector<Setting> safe_order(const std::vector<Setting> &settings, const ChannelReading &current);

// Reads the channels, checks the settings on every one of them, then
// writes channel by channel in the safe order and returns the channels as
// read back afterwards. Nothing is sent when any check fails.
std::vector<ChannelReading> apply_settings(uint8_t slot, Kind kind, const std::vector<unsigned> &channels,
                                           const std::vector<Setting> &settings, const Capabilities &caps);

// The order of the safe state, the one place it is decided: the power
// outputs first (they drive the most into a device under test), then the
// analog outputs, then the digital changeover outputs.
inline constexpr Kind kSafeStateOrder[] = {Kind::Power, Kind::Analog, Kind::Digital};

// What putting the board in its safe state did.
struct OffReport {
    std::vector<std::string> switched_off;  // outputs turned off, e.g. "power 1", "analog 3", "digital 2"
    std::vector<CallError> failures;  // every failed call, in order (a failed slot selection or capability read too)
    // Beside each failure, what it was for: "power 2", "slot 5", "capabilities".
    std::vector<std::string> failed_what;
    bool ok() const { return failures.empty(); }
    // One failure: its call's text. Several: "2 calls failed turning off: power 2: <call text>; digital 1:
    // <call text>". Empty when ok().
    std::string failure_text() const;
};
// The safe state: every power output off, every analog output off, every digital output off (a-c); setpoints and
// limits stay. Tries every output even when one fails; never throws for a failed call.
OffReport safe_state(uint8_t slot);
// The same with the capabilities known: tries every output of caps in the
// safe state's order, then throws Error(Call) naming every failed call.
void all_off(uint8_t slot, const Capabilities &caps);

struct Identity {
    std::string product_id;
    uint32_t product_number = 0;
    uint16_t firmware_version = 0;  // high byte major, low byte minor
    std::string firmware_date;

    std::string firmware_text() const;  // "1.05"
};
Identity read_identity(uint8_t slot);

// Readings the board lacks are nullopt.
struct Housekeeping {
    std::optional<double> supply_5v;      // volts
    std::optional<double> supply_3v;      // volts
    std::optional<double> temperature_c;  // degrees Celsius
};
Housekeeping read_housekeeping(uint8_t slot);

double read_uptime(uint8_t slot);

// Drift of the board's clock against this computer's since the first
// sample, in ppm; nullopt until time has passed on the computer.
class DriftMeter {
public:
    std::optional<double> add(double board_seconds, double host_seconds);

private:
    std::optional<double> board0_, host0_;
};

}  // namespace tavlo::common
