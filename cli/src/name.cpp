// tavlo name: lists the names or sets one, through the owner or in the names file.
#include "name.h"

#include "tavlo_common/error.h"
#include "tavlo_common/json.h"
#include "tavlo_common/names_access.h"
#include "tavlo_common/text.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace tavlo::cli {
namespace {

namespace tc = tavlo::common;
using tc::Kind;

// Throws a syntax-class Error with the given text; being noreturn lets callers such as kind_word
// end without a return statement after it.
[[noreturn]] void usage(const std::string &text) { throw tc::Error(tc::Fault::Syntax, text); }

// Any word that parse_kind rejects becomes a syntax error that quotes the word through printable,
// so control characters in it are never echoed raw.
Kind kind_word(const std::string &word) {
    if (auto k = tc::parse_kind(word)) return *k;
    usage("unknown kind \"" + tc::printable(word) + "\": expected analog, power or digital");
}

// The head "KIND CHANNEL" is padded with spaces to at least 11 characters, then two more spaces
// and the name; a head of 8 characters gets 3 spaces, while a longer head is kept whole because
// resize only grows it here. A null name prints "(no name)".
std::string plain_line(Kind kind, unsigned channel, const std::string *name) {
    std::string head = std::string(tc::kind_name(kind)) + " " + std::to_string(channel);
    head.resize(std::max<size_t>(head.size(), 11), ' ');
    return head + "  " + (name ? tc::printable(*name) : "(no name)") + '\n';
}

// A null name becomes JSON null, so a removed name appears as "name": null rather than as a
// missing key.
nlohmann::ordered_json json_entry(Kind kind, unsigned channel, const std::string *name) {
    return {{"kind", tc::kind_name(kind)},
            {"channel", channel},
            {"name", name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr)}};
}

// Walks the kinds in kKinds order, skipping all but only when it is set, and builds the JSON list
// and the plain text in the same pass before returning one of them. With no entries the result is
// "names": [] or an empty string.
std::string listing(const tc::ChannelNames &names, std::optional<Kind> only, bool json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string plain;
    for (Kind kind : tc::kKinds) {
        if (only && kind != *only) continue;
        // Channels in order, whatever order the file has them in.
        std::vector<const tc::ChannelName *> of_kind;
        for (const tc::ChannelName &e : names.entries())
            if (e.kind == kind) of_kind.push_back(&e);
        // std::sort is not stable, so two entries of one kind with the same channel come out in no
        // fixed order.
        std::sort(of_kind.begin(), of_kind.end(), [](auto *a, auto *b) { return a->channel < b->channel; });
        for (const tc::ChannelName *e : of_kind) {
            list.push_back(json_entry(kind, e->channel, &e->name));
            plain += plain_line(kind, e->channel, &e->name);
        }
    }
    // JSON output is one object under the key "names", ending in a newline; plain lines already
    // carry their own newlines.
    return json ? tc::json_text({{"names", list}}) + '\n' : plain;
}

}  // namespace

// Only tc::Error is caught. When the names are optional, the failure is reported once on stderr
// and an empty ChannelNames is returned, so callers show bare channel numbers.
tc::ChannelNames names_for(bool needed) {
    try {
        return tc::channel_names();
    } catch (const tc::Error &e) {
        if (needed) throw;
        std::fprintf(stderr, "tavlo: note: channel names not shown: %s\n", tc::printable(e.what()).c_str());
        return {};
    }
}

std::vector<unsigned> get_channels(Kind kind, const std::string &word, const tc::ChannelNames &names) {
    // A word that fails is_channel_name, or that names a channel of this kind, goes straight to
    // channels_of_text; only a name-shaped word that matches no name reaches the refusal below.
    if (!tc::is_channel_name(word) || names.channel_of(kind, word)) return tc::channels_of_text(kind, word, names);
    // The refusal lists the kind's quantity names and its channel names, each comma-separated; the
    // names are quoted and passed through printable.
    std::string quantities;
    for (const tc::Quantity &q : tc::quantities(kind))
        quantities += (quantities.empty() ? "" : ", ") + std::string(q.name);
    std::string named;
    for (const tc::ChannelName &e : names.entries())
        if (e.kind == kind) named += (named.empty() ? "" : ", ") + ("\"" + tc::printable(e.name) + "\"");
    usage("\"" + tc::printable(word) + "\" is no " + std::string(tc::kind_name(kind)) + " quantity (" + quantities +
          ") and no channel's name (" + (named.empty() ? "none has one" : named) + ")");
}

// words[0] is the command word itself. One word lists every kind, two words list one kind, three
// are refused, and four set or clear a name. In each branch the kind is parsed before open_port or
// open_board, so a bad kind fails before any port is opened.
std::string name_command(const std::vector<std::string> &words, bool json, const std::function<void()> &open_port,
                         const std::function<uint8_t()> &open_board) {
    if (words.size() == 2 || words.size() == 3) {
        if (words.size() == 3) usage("name needs KIND CHANNEL NAME (an empty NAME \"\" removes the name)");
        Kind kind = kind_word(words[1]);
        open_port();
        return listing(tc::channel_names(), kind, json);
    }
    if (words.size() == 1) {
        open_port();
        return listing(tc::channel_names(), std::nullopt, json);
    }
    if (words.size() > 4)
        usage("name takes one NAME: quote a name with spaces, as in tavlo name analog 3 \"heater bias\"");
    Kind kind = kind_word(words[1]);
    const std::string &name = words[3];
    // An empty NAME means removal, so it skips check_name.
    if (!name.empty()) tc::check_name(name, "NAME argument");
    uint8_t slot = open_board();
    // The names are read only after open_board, as the listing branches read them after open_port,
    // so CHANNEL can be the channel's present name.
    std::vector<unsigned> channels = tc::channels_of_text(kind, words[2], tc::channel_names());
    // A CHANNEL word that resolves to zero or to several channels is refused.
    if (channels.size() != 1) usage("a name is of one channel, not of \"" + tc::printable(words[2]) + "\"");
    tc::ChannelNames after = tc::name_channel(slot, kind, channels[0], name);
    // Reads the name back from the names that name_channel returned; after a removal this is null,
    // which prints "(no name)" or JSON null.
    const std::string *now = after.name_of(kind, channels[0]);
    return json ? tc::json_text(json_entry(kind, channels[0], now)) + '\n' : plain_line(kind, channels[0], now);
}

}  // namespace tavlo::cli
