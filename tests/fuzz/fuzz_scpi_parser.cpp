// The SCPI parser on arbitrary text: every command either parses or yields an
// error with a known code and a printable detail; never a crash.
#include "scpi/parser.h"

#include <cstdlib>
#include <string_view>

using namespace tavlo::scpi;

namespace {

void check_error(const std::optional<ScpiError> &e) {
    if (!e) return;
    if (standard_text(e->code).empty()) std::abort();
    for (char c : e->detail)
        if (c < 0x20 || c > 0x7e) std::abort();  // details quote input made printable
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view line(reinterpret_cast<const char *>(data), size);
    static const Pattern patterns[] = {Pattern("[SOURce:]ANALog:VOLTage[:LEVel]"), Pattern("SYSTem:ERRor[:NEXT]"),
                                       Pattern("ROUTe:CLOSe")};
    for (std::string_view text : split_commands(line)) {
        ParseResult r = parse_command(text);
        check_error(r.error);
        if (r.error == std::nullopt && r.command) {
            if (r.command->nodes.empty()) std::abort();
            for (const Pattern &p : patterns) (void)p.matches(r.command->nodes);
            for (std::string_view param : r.command->params) {
                if (param.empty()) std::abort();
                NumberResult n = parse_number(param, Unit::Volt, true);
                check_error(n.error);
                check_error(parse_bool(param).error);
                ChannelListResult l = parse_channel_list(param);
                check_error(l.error);
                if (l.channels.size() > 256 || (l.error && !l.channels.empty())) std::abort();
            }
        }
    }
    (void)quote(line);
    return 0;
}
