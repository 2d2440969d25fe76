// The SCPI parser on arbitrary text: every command either parses or yields an
// error with a known code and a printable detail; never a crash.
#include "scpi/parser.h"

#include <cstdlib>
#include <string_view>

using namespace tavlo::scpi;

namespace {

void check_error(const ScpiError &e) {
    if (standard_text(e.code).empty()) std::abort();
    for (char c : e.detail)
        if (c < 0x20 || c > 0x7e) std::abort();  // details quote input made printable
}

// Runs fn; an error it throws must be a known one.
template <class F> void checked(F fn) {
    try {
        fn();
    } catch (const ScpiError &e) {
        check_error(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view line(reinterpret_cast<const char *>(data), size);
    static const Pattern patterns[] = {Pattern("[SOURce:]ANALog:VOLTage[:LEVel]"), Pattern("SYSTem:ERRor[:NEXT]"),
                                       Pattern("ROUTe:CLOSe")};
    for (std::string_view text : split_commands(line)) {
        std::optional<Command> command;
        try {
            command = parse_command(text);
        } catch (const ScpiError &e) {
            check_error(e);
            continue;
        }
        if (!command) continue;
        if (command->nodes.empty()) std::abort();
        for (const Pattern &p : patterns) (void)p.matches(command->nodes);
        for (std::string_view param : command->params) {
            if (param.empty()) std::abort();
            checked([&] { (void)parse_number(param, Unit::Volt, true); });
            checked([&] { (void)parse_bool(param); });
            checked([&] {
                if (parse_channel_list(param).size() > 256) std::abort();
            });
        }
    }
    (void)quote(line);
    return 0;
}
