/*
 * Formats board readings for SCPI replies and turns a command's optional channel list into a read
 * of one quantity. read_values runs its loop inside reading, so the whole read is one counted,
 * read-only exchange with the connection's slot, and any shared-layer error comes back as a SCPI
 * error.
 */
#include "board_calls.h"

#include "tavlo_common/text.h"

namespace tavlo::scpi {

std::string value_text(double v, common::Unit unit) {
    // Rounded to the board's step first, then printed with three decimals for amperes and two for
    // any other unit, so 1.5 V gives "1.50".
    return common::fixed(common::round_to_step(v, unit), unit == common::Unit::Ampere ? 3 : 2);
}

std::string join(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &s : items) out += (out.empty() ? "" : ",") + s;
    return out;
}

std::vector<unsigned> channel_list(std::string_view param) {
    if (!looks_like_channel_list(param)) throw ScpiError{-104, "expected a channel list such as (@1) or (@1:4)"};
    return parse_channel_list(param);
}

std::string read_values(Context &c, const common::Quantity &q) {
    std::optional<std::vector<unsigned>> listed;
    if (!c.command.params.empty()) listed = channel_list(c.command.params[0]);
    return reading(c, "read_channels", [&] {
        uint8_t slot = c.session.slot();
        std::vector<unsigned> channels = common::channels_of(slot, q.kind, listed);
        common::select_slot(slot);
        std::vector<std::string> out;
        uint8_t mask = 0;
        if (q.unit == common::Unit::State && !channels.empty()) common::check_call(q.get_name, q.get_mask(&mask));
        for (unsigned ch : channels) {
            if (q.unit == common::Unit::State) {
                // State quantities come from one bitmask read for all channels, with bit ch-1 for
                // channel ch: mask 0b101 gives "1,0,1" for channels 1 to 3.
                out.push_back((mask >> (ch - 1)) & 1u ? "1" : "0");
            } else {
                double v = 0;
                common::check_call(q.get_name, q.get_value(uint8_t(ch - 1), &v));
                out.push_back(value_text(v, q.unit));
            }
        }
        return join(out);
    });
}

}  // namespace tavlo::scpi
