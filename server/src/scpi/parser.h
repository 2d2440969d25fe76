// SCPI program messages: a line split into commands, headers matched against
// patterns such as "[SOURce:]ANALog:VOLTage[:LEVel]", parameters decoded.
//
// Errors of the SCPI layer (this parser, the session, the command handlers)
// are thrown as ScpiError; Session::execute catches them and queues them for
// SYSTem:ERRor?. The shared layer's common::Error becomes a ScpiError where the
// commands call the board (board_commands.cpp).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::scpi {

// An error with its SCPI code and an optional detail after the standard text.
struct ScpiError : std::exception {
    ScpiError(int code, std::string detail = {}) : code(code), detail(std::move(detail)) {}
    const char *what() const noexcept override { return detail.c_str(); }
    int code;
    std::string detail;
};

// The standard text of a negative code ("Syntax error"); "" when unknown.
std::string_view standard_text(int code);

// Splits one line (without its line end) at the semicolons that separate
// commands; semicolons inside quotes or parentheses do not split.
std::vector<std::string_view> split_commands(std::string_view line);

// One command of a line, its header resolved to a full path.
struct Command {
    bool common = false;             // "*IDN?" and the other IEEE 488.2 commands
    std::vector<std::string> nodes;  // upper-case header nodes; for a common command its name with the '*'
    bool absolute = false;           // header started with ':'
    bool query = false;
    std::vector<std::string_view> params;  // trimmed parameter texts, in order
};

// Parses one command text. An empty text (nothing between two semicolons)
// gives nullopt. Throws -101 invalid character, -102 syntax error.
std::optional<Command> parse_command(std::string_view text);

// A header pattern: nodes with their short form in capitals, optional nodes
// in brackets, for example "SYSTem:ERRor[:NEXT]".
class Pattern {
public:
    explicit Pattern(std::string_view text);
    bool matches(const std::vector<std::string> &nodes) const;

private:
    struct Node {
        std::string short_form, long_form;
        bool optional;
    };
    bool match_from(size_t pattern_at, const std::vector<std::string> &nodes, size_t node_at) const;
    std::vector<Node> nodes_;
};

// Parameter decoding. Each returns the value or throws the error to report.
struct Number {
    double value = 0;
    enum class Special { None, Min, Max } special = Special::None;
};
enum class Unit { None, Volt, Ampere };
// A decimal number with an optional suffix of unit (V, MV for volts; A, MA
// for amperes), or MIN/MAX where allowed. -104 for a word, -224 for a
// foreign suffix, -102 for a malformed number, -222 beyond any value.
Number parse_number(std::string_view text, Unit unit, bool min_max_allowed);

// ON, OFF, or a number (OFF when it rounds to 0); -224 for another word.
bool parse_bool(std::string_view text);

// Channel lists "(@2)", "(@1,3)", "(@1:4)" (ranges may run down) to 1-based
// channel numbers in the order given: -102 when malformed, -222 beyond 256
// entries.
bool looks_like_channel_list(std::string_view text);
std::vector<unsigned> parse_channel_list(std::string_view text);

// SCPI string: quotes inside doubled.
std::string quote(std::string_view text);

}  // namespace tavlo::scpi
