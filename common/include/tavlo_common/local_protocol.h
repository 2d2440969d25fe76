// The local socket's protocol: how a program reaches the board through the bus's owner (tavlo-scpid's local front
// end). Requests are the shared layer's board operations; replies carry their results, or the shared layer's
// Error with everything the C API reports of it (calls, refusal, slots). The one place of its encoding, for the
// library's side and the server's.
//
// Framing: each message is a 4-byte little-endian length, then that many bytes. A message starts with its kind
// (a request's operation, a reply's outcome); numbers are little-endian, doubles their IEEE bytes, texts a 4-byte
// length and their bytes as they are (a board's texts may hold any byte). The first request of a connection is
// Hello with the protocol version; a server of another version answers it with an error and closes.
#pragma once

#include "tavlo_common/board.h"
#include "tavlo_common/names.h"
#include "tavlo_common/port.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::common {
struct RecordReading;
}

namespace tavlo::common::local {

// 2: sequences, slew rates, channel names, records and the journal.
inline constexpr uint16_t kProtocolVersion = 2;
// Far above any message of the board's (a scan's 256 slots, a whole kind's readings).
inline constexpr uint32_t kMaxMessage = 64 * 1024;
inline constexpr size_t kHeaderSize = 4;

enum class Op : uint8_t {
    Hello = 1,
    Scan,
    Present,       // board_present: the scan rule
    Check,         // check_board: every failure an error
    Capabilities,  // read_capabilities
    Identity,
    Housekeeping,
    Uptime,
    ReadQuantity,
    ReadChannels,  // a whole kind in one request
    Apply,         // a checked plan of settings, with the caller's capabilities or the board's
    AllOff,
    SafeState,
    // A sequence the owner runs on its own loop (its file's text); its triggers, its end, how far it is.
    SequenceRun = 32,
    SequenceTrigger = 33,
    SequenceAbort = 34,
    SequenceStatus = 35,
    // The slew rate of one setpoint on the channels listed (the owner ramps changes at it); replies ok.
    SetSlew = 48,
    // The lab's channel names, kept by the owner so that every program meets one list.
    Names = 80,    // the list
    SetName = 81,  // one channel's name set or removed (an empty name); replies with the new list
    // The parts of the board a record's row holds, in one request (record.h: read_record).
    Record = 96,
    Journal = 64,  // a page of the owner's journal: the filter as JSON, the page as JSON
};
// "scan", "apply", ...: the log's and the counters' name of an operation.
const char *op_name(Op op);

// Bytes that are no message of this protocol (cut short, an unknown operation, a quantity or kind that does not
// exist): the connection cannot go on.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Request {
    Op op{};
    uint16_t version = 0;                 // Hello
    uint8_t slot = 0;                     // every board operation
    Kind kind = Kind::Analog;             // ReadQuantity, ReadChannels, Apply
    const Quantity *quantity = nullptr;   // ReadQuantity
    std::vector<unsigned> channels{};     // ReadQuantity (one), ReadChannels
    std::vector<ChannelSettings> plan{};  // Apply
    std::optional<Capabilities> caps{};   // Apply (the caller's, when given), AllOff
    std::string name{};                   // SetName, with slot, kind and the channel in channels
    uint8_t parts = 0;                    // Record: bit n for RecordPart n
    double rate = 0;                      // SetSlew (quantity, channels): units per second, infinity for none
    std::string journal_filter{};         // Journal
    std::string text{};                   // SequenceRun: the sequence file's text
    uint8_t mode = 0;                     // SequenceRun: 1 one step per trigger; SequenceAbort: 0 last, 1 restore, 2 own
};

// Where the owner's sequence run is (SequenceStatus).
struct SequenceStatus {
    bool running = false;
    uint64_t steps_run = 0;
    uint64_t total = 0;  // 0: until aborted
    bool aborted = false;
    bool restored = false;  // its end put back what it touched
};
std::string encode(const Request &request);
// Throws ProtocolError; channels are 1..255 and quantities the kind's own.
Request decode_request(std::string_view message);

// Who answers on the socket: its protocol version, and the port it owns with itself as the port's owner.
struct OwnerInfo {
    uint16_t version = kProtocolVersion;
    PortInfo port;  // port.owner: the owner's program and pid
};

// Replies: success with the operation's result, or the failure.
std::string reply_ok();
std::string reply(bool value);
std::string reply(double value);
std::string reply(const std::vector<uint8_t> &slots);
std::string reply(const Capabilities &caps);
std::string reply(const Identity &identity);
std::string reply(const Housekeeping &housekeeping);
std::string reply(const std::vector<ChannelReading> &readings);
std::string reply(const OffReport &report);
std::string reply(const OwnerInfo &owner);
std::string reply(const ChannelNames &names);
std::string reply(const RecordReading &reading);
std::string reply(const SequenceStatus &status);
std::string reply_error(const Error &error);
std::string reply_journal(std::string_view page);

// The result of a reply: throws the Error it carries, ProtocolError for bytes that make no sense.
void ok_of(std::string_view message);
template <class T> T result_of(std::string_view message);
template <> bool result_of<bool>(std::string_view);
template <> double result_of<double>(std::string_view);
template <> std::vector<uint8_t> result_of<std::vector<uint8_t>>(std::string_view);
template <> Capabilities result_of<Capabilities>(std::string_view);
template <> Identity result_of<Identity>(std::string_view);
template <> Housekeeping result_of<Housekeeping>(std::string_view);
template <> std::vector<ChannelReading> result_of<std::vector<ChannelReading>>(std::string_view);
template <> OffReport result_of<OffReport>(std::string_view);
template <> OwnerInfo result_of<OwnerInfo>(std::string_view);
template <> ChannelNames result_of<ChannelNames>(std::string_view);
template <> RecordReading result_of<RecordReading>(std::string_view);
// A journal page's text (reply_journal).
std::string journal_of(std::string_view message);
template <> SequenceStatus result_of<SequenceStatus>(std::string_view);

// The 4-byte header before message; the length a header announces.
std::string framed(const std::string &message);
uint32_t message_length(const unsigned char *header);

}  // namespace tavlo::common::local
