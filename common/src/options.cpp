// The command-line scanner of the tools.
#include "tavlo_common/options.h"

#include "tavlo_common/error.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace tavlo::common {
namespace {

// Only the first "%s" in text is replaced by what.
[[noreturn]] void refuse(const char *text, std::string_view what) {
    std::string message = text;
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, what);
    throw Error(Fault::Syntax, message);
}

// A name matches the long name exactly, or "-x" where x is the short name; a short name of 0
// matches nothing.
const Option *find(std::span<const Option> options, std::string_view name) {
    for (const Option &o : options) {
        if (name == o.name) return &o;
        if (o.short_name && name.size() == 2 && name[0] == '-' && name[1] == o.short_name) return &o;
    }
    return nullptr;
}

}  // namespace

// Options are applied in the order met. Arguments that don't start with '-', and a lone "-", are
// operands, and are refused as unknown when texts.operands is not set.
std::vector<std::string> scan_options(std::span<const std::string> args, std::span<const Option> options,
                                      const OptionTexts &texts, std::optional<size_t> *dashes) {
    std::vector<std::string> operands;
    if (dashes) dashes->reset();
    bool scanning = true;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        bool looks_like_option = arg.size() >= 2 && arg[0] == '-';
        if (!scanning || !looks_like_option) {
            if (!texts.operands) refuse(texts.unknown, arg);
            operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            if (!texts.operands) refuse(texts.unknown, arg);
            scanning = false;
            // dashes gets the count of operands before "--": for "a -- b" it is 1.
            if (dashes) *dashes = operands.size();
            continue;
        }
        // "--name=value" (long names only).
        std::string_view name = arg;
        std::optional<std::string> value;
        // The split is made only for arguments starting with "--", so "-p=3" is looked up whole
        // and refused.
        if (size_t eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        const Option *option = find(options, name);
        if (!option) refuse(texts.unknown, arg);
        if (!option->takes_value) {
            if (value) refuse(texts.takes_no_value, name);
            option->apply("");
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) refuse(texts.needs_value, name);
            // The next argument is taken as it is: "--port --slot" sets the port to "--slot".
            value = args[++i];
        }
        option->apply(*value);
    }
    return operands;
}

Option port_option(std::optional<std::string> &port) {
    // The lambda holds a reference to port, so the caller's optional must outlive the Option.
    return {"--port", 0, true, [&port](const std::string &v) { port = v; }};
}

Option slot_option(std::optional<std::string> &slot) {
    return {"--slot", 0, true, [&slot](const std::string &v) { slot = v; }};
}

std::optional<double> number_within(std::string_view text, double lo, double hi) {
    double v = 0;
    // The whole text must be read; a leading '+' or blank fails. "1e3" passes, while inf and nan
    // are refused by isfinite.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < lo ||
        v > hi)
        return std::nullopt;
    return v;
}

std::optional<unsigned long> integer_within(std::string_view text, unsigned long lo, unsigned long hi) {
    unsigned long v = 0;
    // A leading '-' fails for an unsigned type, and values too large give a non-zero ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

}  // namespace tavlo::common
