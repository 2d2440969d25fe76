// One SCPI connection's instrument state and logic, without sockets: bytes
// in, replies out; error queue, status registers, selected slot.
#pragma once

#include "board_access.h"
#include "parser.h"

#include <cstddef>
#include <cstdint>
#include <deque>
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

// What a command handler sees. A handler reports an error by throwing
// ScpiError or the shared layer's Error; a query appends its reply text
// (without separators) to reply.
struct Context {
    Session &session;
    server::BoardAccess &board;
    const Command &command;
    std::string &reply;
};

// Helpers for handlers: the parameter count (-109 too few, -108 too many),
// an integer in lo..hi (-222 outside).
void expect_params(const Context &ctx, size_t min, size_t max);
long integer_param(const Context &ctx, size_t index, long lo, long hi);

struct CommandRow {
    const char *pattern;
    void (*set)(Context &);      // null: the header has no setting form
    void (*query)(Context &);    // null: no query form
    bool changes_board = false;  // refused under --read-only (-203)
};

// The IEEE 488.2 common commands and SYSTem commands that need no board (session.cpp).
std::span<const CommandRow> core_commands();
// Commands that talk to the board (board_commands.cpp).
std::span<const CommandRow> board_commands();
// OUTPut:PROTection and STATus:QUEStionable (protection_commands.cpp).
std::span<const CommandRow> protection_commands();

class Session {
public:
    explicit Session(server::BoardAccess &board);
    ~Session();
    // The server's protection holds on to it for its trips.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Bytes as they arrive: complete lines run, replies (each ending with
    // LF) are appended to out. A line beyond kMaxLine is discarded up to its
    // line end with -223.
    void feed(std::string_view bytes, std::string &out);
    // One line without its line end.
    void execute_line(std::string_view line, std::string &out);

    void push_error(int code, std::string_view detail = {});
    // The oldest error as "<code>,\"<text>\"" and removes it; 0,"No error" when empty.
    std::string pop_error();
    size_t error_count() const { return errors_.size(); }
    void clear_status();  // *CLS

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

    server::BoardAccess &board_;
    uint8_t slot_;
    uint8_t esr_ = 0;
    struct Entry {
        int code;
        std::string text;
    };
    std::deque<Entry> errors_;
    std::vector<std::string> base_;  // header path of the line's previous command
    std::string line_;
    bool discarding_ = false;
    size_t protection_listener_ = 0;
};

}  // namespace tavlo::scpi
