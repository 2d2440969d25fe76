// The C calls of the lab's channel names: the shared layer's names rules, as tavlo applies them.
#include "last_error.h"
#include "tavlo_board.h"
#include "tavlo_common/names_access.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tc = tavlo::common;
using tavlo::capi::bad_argument;
using tavlo::capi::fail;
using tavlo::capi::guarded;
using tavlo::capi::valid_kind;
using tavlo::capi::last_error;

extern "C" {

TAVLOBOARD_API int32_t TAVLOBoard_ChannelOf(int32_t kind, const char *text, uint32_t *channel) {
    if (!valid_kind(kind) || !text || !channel) return bad_argument("no such kind, or a null pointer");
    // A caller holds its numbers as numbers: a text that reads as one is no name.
    if (!tc::is_channel_name(text)) return bad_argument("a channel number or list, not a channel's name");
    return guarded([&] { *channel = tc::channels_of_text(tc::Kind(kind), text, tc::channel_names()).at(0); });
}

TAVLOBOARD_API int32_t TAVLOBoard_ChannelName(int32_t kind, uint32_t channel, char *buffer, size_t size) {
    if (!valid_kind(kind) || !buffer || size == 0 || channel < 1 || channel > 255)
        return bad_argument("no such kind or channel, or no buffer");
    return guarded([&] {
        tc::ChannelNames names = tc::channel_names();
        const std::string *name = names.name_of(tc::Kind(kind), channel);
        std::string text = name ? *name : "";
        size_t n = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    });
}

TAVLOBOARD_API int32_t TAVLOBoard_SetChannelName(uint8_t slot, int32_t kind, uint32_t channel, const char *name) {
    if (!valid_kind(kind) || !name || channel < 1 || channel > 255)
        return bad_argument("no such kind or channel, or a null pointer");
    return guarded([&] { tc::name_channel(slot, tc::Kind(kind), channel, name); });
}

}  // extern "C"
