// One SCPI connection's instrument state and logic, without sockets: bytes
// in, replies out; error queue, status registers, selected slot.
#pragma once

#include "instrument/instrument.h"
#include "parser.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::scpi {

inline constexpr size_t kMaxLine = 64 * 1024;
inline constexpr size_t kErrorQueueSize = 32;

// Event status register bits (IEEE 488.2).
enum EsrBit : uint8_t { kOpc = 0x01, kQye = 0x04, kDde = 0x08, kExe = 0x10, kCme = 0x20 };

class Session;

// Device-specific errors: the one every session gets at a protection trip, and a switch-on refused while
// tripped.
inline constexpr int kTripCode = 100;
inline constexpr int kRefusedCode = 101;
// Bits of the QUEStionable status register.
inline constexpr uint16_t kQuesTemperature = 1u << 4, kQuesWatchdog = 1u << 9;
// The QUEStionable condition: the latched trip's bit.
uint16_t questionable_condition(const server::Protection &protection);

// What a command handler sees. A handler reports an error by throwing
// ScpiError, the instrument's Refused or the shared layer's Error; a query
// appends its reply text (without separators) to reply. The parameter count
// is checked before the handler runs (CommandRow).
struct Context {
    Session &session;
    server::Instrument &instrument;
    const server::Client &client;
    const Command &command;
    std::string &reply;
};

// An integer parameter in lo..hi (-222 outside).
long integer_param(const Context &ctx, size_t index, long lo, long hi);

// How many parameters a form takes: fewer than min is -109, more than max -108.
// missing, when given, words the -109 for the parameters there are.
struct Params {
    constexpr Params(size_t exactly) : min(exactly), max(exactly) {}
    constexpr Params(size_t min, size_t max, std::string (*missing)(const Command &) = nullptr)
        : min(min), max(max), missing(missing) {}
    size_t min, max;
    std::string (*missing)(const Command &) = nullptr;
};

// One header of the command tree. Every row states its forms' parameters
// (0 for a form it lacks), so no handler checks its own count. Whether a
// command may change the board is the instrument's rule, asked when the
// handler calls it.
struct CommandRow {
    const char *pattern;
    void (*set)(Context &);    // null: the header has no setting form
    void (*query)(Context &);  // null: no query form
    Params set_params;
    Params query_params;
};

// The IEEE 488.2 common commands and SYSTem commands that need no board (session.cpp).
std::span<const CommandRow> core_commands();
// Commands that talk to the board (board_commands.cpp).
std::span<const CommandRow> board_commands();
// OUTPut:PROTection and STATus:QUEStionable (protection_commands.cpp).
std::span<const CommandRow> protection_commands();
// ANALog:LABel, POWer:LABel, ROUTe:LABel: the channels' names (label_commands.cpp).
std::span<const CommandRow> label_commands();
// Slew rates (slew_commands.cpp), *SAV and *RCL (setup_commands.cpp), the supplies' OUTPut, APPLy and MEASure
// (supply_commands.cpp).
std::span<const CommandRow> slew_commands();
std::span<const CommandRow> setup_commands();
std::span<const CommandRow> supply_commands();
// LIST, TRIGger, INITiate, ABORt, *TRG and STATus:OPERation (list_commands.cpp).
std::span<const CommandRow> list_commands();

// Thrown by a handler whose command must wait for the pending operations (a running list) to complete, as *OPC?
// and *WAI do: the command runs again once they have, and the line waits meanwhile without holding the loop.
struct WaitForOperations {};

class Session {
public:
    // client: who the instrument sees behind every command of this session (its front end, address, link).
    explicit Session(server::Instrument &instrument, server::Client client = {});
    ~Session();
    // The protection's events hold on to it.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Bytes as they arrive: complete lines run, replies (each ending with
    // LF) are appended to out. A line beyond kMaxLine is discarded up to its
    // line end with -223.
    void feed(std::string_view bytes, std::string &out);

    // The same one command at a time, so a server can take turns between
    // clients command by command: take() takes bytes up to the end of the
    // first complete line and returns how many; that line then waits
    // (line_waiting()) and take() takes nothing until step() has run its
    // last command. Each step() runs one command; the line's replies go to
    // out with its last.
    size_t take(std::string_view bytes);
    bool line_waiting() const { return line_waiting_; }
    void step(std::string &out);

    // Queues an error and, for a connection with a client set, logs it on standard error: a client that asks
    // for the queue on another connection (each has its own) would never see it.
    void push_error(int code, std::string_view detail = {});
    // The oldest error as "<code>,\"<text>\"" and removes it; 0,"No error" when empty.
    std::string pop_error();
    size_t error_count() const { return errors_.size(); }
    // Commands refused so far because another client holds the device lock (the instrument's Refused::Locked).
    uint64_t lock_refusals() const { return lock_refusals_; }
    void clear_status();  // *CLS
    // A command waits for the pending operations (WaitForOperations): the line waits with it. The front end
    // calls when_ready instead of taking its next turn; resume runs once, on the loop, when it may go on.
    bool waiting() const { return waiting_; }
    void when_ready(std::function<void()> resume);
    // Whether a command may wait so: not under feed(), whose caller runs no loop that could end a list (the
    // command then completes at once).
    bool may_wait() const { return may_wait_; }
    // *TRG and a VXI-11 device_trigger: -211 in the queue when a running list takes no trigger from the bus.
    void trigger();
    // *OPC: the OPC bit of the event status register is set once the pending operations complete.
    void opc_when_complete();
    // OPERation status register: event (bits of the condition as they rose; read and cleared by :EVENt?) and
    // enable; their summary is bit 7 of the status byte.
    uint16_t oper_event = 0;
    uint16_t oper_enable = 0;

    // Forgets a command line received only in part (a device clear).
    void clear_input();
    // True while a command line has arrived only in part.
    bool partial_line() const { return !line_.empty() || discarding_; }

    // The client's address, as the server's log names it; empty: errors are not logged.
    void set_client(std::string client) { client_ = std::move(client); }

    uint8_t slot() const { return slot_; }
    void set_slot(uint8_t slot) { slot_ = slot; }
    uint8_t esr() const { return esr_; }
    uint8_t take_esr();  // *ESR? reads and clears
    void set_esr_bits(uint8_t bits) { esr_ |= bits; }
    uint8_t ese = 0;
    uint8_t sre = 0;
    uint8_t stb() const;
    // QUEStionable status register: event (read and cleared by :EVENt?), enable (both trip bits at start,
    // so that *SRE 8 alone asks for a service request at a trip).
    uint16_t ques_event = 0;
    uint16_t ques_enable = kQuesEnableDefault;
    static constexpr uint16_t kQuesEnableDefault = (1u << 4) | (1u << 9);

private:
    // Runs one command; false after an error (the rest of the line is skipped).
    bool execute(const Command &cmd, std::vector<std::string> &replies);

    server::Instrument &instrument_;
    server::Client identity_;
    uint8_t slot_;
    uint8_t esr_ = 0;
    uint64_t lock_refusals_ = 0;
    struct Entry {
        int code;
        std::string text;
    };
    std::deque<Entry> errors_;
    std::string client_;
    std::vector<std::string> base_;  // header path of the line's previous command
    std::string line_;
    bool discarding_ = false;
    // The line whose commands run, the next of them, its replies so far.
    void start_line(std::string line);
    std::string running_;
    std::vector<std::string_view> commands_;
    size_t next_ = 0;
    std::vector<std::string> replies_;
    bool line_waiting_ = false;
    server::Protection::Subscription protection_listener_;
    bool waiting_ = false;
    bool may_wait_ = true;
    std::shared_ptr<void> operation_listener_, ready_listener_, opc_listener_;
};

}  // namespace tavlo::scpi
