// The lab's own names of channels ("heater bias" for analog 3): the rules of a name, the names file's lines, and
// a name or a number as the channel a user means. Every tool and the server keep names by these rules alone.
//
// The file: one name per line, "KIND CHANNEL NAME" (analog 3 heater bias); the name is the rest of the line, its
// outer spaces dropped. Blank lines and lines starting with '#' are comments; a rewrite keeps them.
#pragma once

#include "tavlo_common/quantities.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::common {

struct Capabilities;

// The longest name, in bytes.
inline constexpr size_t kMaxNameLength = 40;

// Throws Error(Syntax) naming what for a name that could not stand for a channel: empty, too long, one that
// starts with a digit, a sign or a point before a digit (it would read as a channel number, a list or a range),
// a kind's or a quantity's name (tavlo get KIND NAME reads those), a control character, a double quote, or
// bytes that are not UTF-8.
void check_name(std::string_view name, const std::string &what);

// Whether a channel argument is a name rather than numbers: numbers and lists start with a digit.
bool is_channel_name(std::string_view text);
// Whether a word is a quantity's name (of any kind, without case) or "off": never a channel's name.
bool is_quantity_word(std::string_view text);

struct ChannelName {
    Kind kind = Kind::Analog;
    unsigned channel = 0;  // 1-based
    std::string name;
};

class ChannelNames {
public:
    ChannelNames() = default;
    // The file's text; where names it in messages ("/home/lab/.config/tavlo/names line 4: ..."). Throws
    // Error(Syntax) for an unknown kind, a bad channel or name, and Error(Refused) for a second name of a
    // channel or a name given twice (names compare without case), each naming the line.
    static ChannelNames parse(std::string_view text, const std::string &where);
    // The file's text: the comments and lines as read, changes in place, new names at the end.
    std::string text() const;

    const std::vector<ChannelName> &entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    // The channel's name, nullptr when it has none.
    const std::string *name_of(Kind kind, unsigned channel) const;
    // The channel a name stands for (compared without case), nullopt when none does.
    std::optional<unsigned> channel_of(Kind kind, std::string_view name) const;

    // Names the channel, or removes its name when name is empty. Throws Error(Syntax) for a bad name and
    // Error(Refused) when another channel of the kind has it; nothing changes then.
    void set(Kind kind, unsigned channel, std::string_view name);
    // Throws Error(Refused) naming the line (where as for parse) when a name is of a channel the board lacks.
    void check(const Capabilities &caps, const std::string &where) const;

private:
    struct Line {
        std::string text;
        std::optional<size_t> entry;  // the name this line holds
    };
    std::vector<Line> lines_;
    std::vector<ChannelName> entries_;
    std::vector<size_t> line_of_;  // entries_[i] is on lines_[line_of_[i]]
};

// The channels a CHANNEL argument means: numbers and ranges ("1,3-5") as parse_channels reads them, else one
// channel's name. Throws Error(Syntax) for an unknown name, listing the kind's names.
std::vector<unsigned> channels_of_text(Kind kind, std::string_view text, const ChannelNames &names);

}  // namespace tavlo::common
