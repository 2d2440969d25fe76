// Operations on a board through the C API: open the adapter, choose the
// slot, read capabilities and channels, check and apply settings.
//
// Every operation that touches the board takes its slot and selects it
// first: the adapter has one selected slot per process, and a server
// serves clients of different slots in turn. Failed calls throw
// Error(Call) with the adapter's texts. What is kept of a slot's board
// between calls (board_memory.h) is kept here.
//
// While the port is open through the bus's owner (owner::linked()), each
// operation below that touches the board is one request to the owner, which
// carries it out with this same code on its own port.
#pragma once

#include "tavlo_common/drift.h"  // the meter of read_sample's readings
#include "tavlo_common/error.h"
#include "tavlo_common/parse.h"
#include "tavlo_common/quantities.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlo::common {

// Opens the adapter's port. port is a KORVAN_PORT text; nullopt keeps the
// environment's (the adapter reads the variable when it opens). The bus's
// owner opens so; the programs that reach the board through the owner when
// there is one open with owner::open_port() (owner.h).
void open_adapter(const std::optional<std::string> &port);

void select_slot(uint8_t slot);
// Whether a TAVLO is in the slot (selects it): the scan rule. Not a board:
// a slot the port cannot select (status 6, outside its slot mapping), a
// slot where the presence check finds nothing, a slot where something
// takes the probe but not the identification query (status 3). Any other
// failure throws Error(Call).
bool board_present(uint8_t slot);
// The plain presence check of one slot (selects it): every failure is an error.
bool check_board(uint8_t slot);
// Every slot 0..255 with a TAVLO, in order, by the scan rule.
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
// The slot's hardware properties: as kept since they were last read, else
// read now (3 exchanges).
Capabilities read_capabilities(uint8_t slot);
// Read from the board now (and kept).
Capabilities fresh_capabilities(uint8_t slot);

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
// One quantity of one channel in one exchange, as read_channels gives it.
double read_quantity(uint8_t slot, const Quantity &q, unsigned channel);

// The channels listed (or every channel of the kind), checked against the
// slot's capabilities: Error(Refused) for a channel the board lacks.
std::vector<unsigned> channels_of(uint8_t slot, Kind kind, const std::optional<std::vector<unsigned>> &listed);
// The lowest and highest value q may take on the channel: a setpoint's are
// the channel's own limits (0 for a current's lowest), a limit's the
// board's hardware limits. Refused for a channel the board lacks.
std::pair<double, double> value_range(uint8_t slot, const Quantity &q, unsigned channel);

// Checks settings of one channel against the hardware limits and the
// channel's own limits as they will be after this command's limit
// settings. current is the channel as read now. Throws Error(Refused)
// naming the limits.
void check_settings(const std::vector<Setting> &settings, const ChannelReading &current, const Capabilities &caps);

// The settings in the order they are safe to send: switching off, limits
// (ordered so minimum never passes maximum on the way), setpoints,
// switching on.
std::vector<Setting> safe_order(const std::vector<Setting> &settings, const ChannelReading &current);

// Settings of several channels, each its own (SCPI's MIN and MAX differ
// per channel).
struct ChannelSettings {
    unsigned channel;
    std::vector<Setting> settings;
};
// Checks every channel's settings against the slot's capabilities and the
// channel's limits, then writes channel by channel in the safe order; no
// read-back. Of the channel only the limits a check needs are read (none
// for a switch), or kept ones used where they are kept; a check that
// refuses on anything kept is made again on what the board holds now.
// Nothing is sent when any check fails.
void apply_each(uint8_t slot, Kind kind, const std::vector<ChannelSettings> &plan);
// The same, checked against the caller's capabilities.
void apply_each(uint8_t slot, Kind kind, const std::vector<ChannelSettings> &plan, const Capabilities &caps);
// The same settings on every channel listed.
void apply(uint8_t slot, Kind kind, const std::vector<unsigned> &channels, const std::vector<Setting> &settings);

// As apply() with the caller's capabilities, then returns the channels as
// read back afterwards.
std::vector<ChannelReading> apply_settings(uint8_t slot, Kind kind, const std::vector<unsigned> &channels,
                                           const std::vector<Setting> &settings, const Capabilities &caps);

// One channel, as apply() with the caller's capabilities. For callers that
// read back what they need themselves.
void apply_to_channel(uint8_t slot, Kind kind, unsigned channel, const std::vector<Setting> &settings,
                      const Capabilities &caps);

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

// One reading of the board's health, as a monitor takes it: the uptime with the instant this computer's steady
// clock puts it at (the middle of its exchange: the board counted somewhere within it) and the length of that
// exchange (how far off that instant can be, for the drift meter), then the housekeeping.
struct BoardSample {
    double uptime_s = 0;
    std::chrono::steady_clock::time_point counted_at{};
    std::chrono::steady_clock::duration window{};
    Housekeeping housekeeping;
};
BoardSample read_sample(uint8_t slot);

}  // namespace tavlo::common
