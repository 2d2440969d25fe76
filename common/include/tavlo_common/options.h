// The command-line grammar that tavlo and tavlo-scpid share: "--name VALUE" or "--name=VALUE" for an option
// with a value, "--name" for a flag, "-x" for a short name, words that are not options as operands, "--" to
// end the options. Each tool has its own table of options and words its own refusals.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::common {

struct Option {
    std::string_view name;  // "--port"
    char short_name = 0;    // 'h' for "-h"; 0: none
    bool takes_value = false;
    // Gets the value ("" for a flag); throws Error(Syntax) for a bad one.
    std::function<void(const std::string &value)> apply;
};

// Refusals; "%s" stands for the argument as typed (unknown) or the option's name (the other two).
struct OptionTexts {
    const char *unknown = "unknown option %s";
    const char *needs_value = "option %s needs a value";
    const char *takes_no_value = "option %s takes no value";
    // Whether words that are not options are taken; if not, each (and "--") is refused as unknown.
    bool operands = true;
};

// Applies the options of args (without the program's name) in the order given and returns the operands
// in order. Throws Error(Syntax) with the tool's text for an unknown option, a missing value or a flag
// given a value. If dashes is given, it gets the number of operands before "--" (none without one), for
// tools whose own options must stop before a command's.
std::vector<std::string> scan_options(std::span<const std::string> args, std::span<const Option> options,
                                      const OptionTexts &texts, std::optional<size_t> *dashes = nullptr);

// The options of every tool that opens the board: --port TEXT (a KORVAN_PORT text) and --slot N (a slot text,
// checked when the slot is chosen). Each stores its text.
Option port_option(std::optional<std::string> &port);
Option slot_option(std::optional<std::string> &slot);

// An option's value: the whole text as a finite number within lo..hi (a decimal integer for integer_within);
// nullopt for anything else. Each tool words its refusal.
std::optional<double> number_within(std::string_view text, double lo, double hi);
std::optional<unsigned long> integer_within(std::string_view text, unsigned long lo, unsigned long hi);

}  // namespace tavlo::common
