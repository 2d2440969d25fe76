// Command-line options of tavlo.
#include "args.h"

#include "tavlo_common/error.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tavlo::cli {
namespace {

using common::Error;
using common::Fault;

[[noreturn]] void usage(const std::string &text) { throw Error(Fault::Syntax, text); }

double parse_interval(const std::string &text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A sample a millisecond at most, a day at least.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v < 0.001 ||
        v > 86400)
        usage("bad --interval \"" + text + "\": expected seconds from 0.001 to 86400");
    return v;
}

unsigned long parse_count(const std::string &text) {
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0)
        usage("bad --count \"" + text + "\": expected a number of samples from 1");
    return v;
}

}  // namespace

Args parse_args(int argc, char **argv) {
    Args a;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options || arg.size() < 2 || arg[0] != '-') {
            a.words.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            a.dashes = a.words.size();
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            a.help = true;
            continue;
        }
        if (arg == "-V" || arg == "--version") {
            a.version = true;
            continue;
        }
        if (arg == "--json") {
            a.json = true;
            continue;
        }
        // Options with a value: "--name value" or "--name=value".
        std::string_view name = arg;
        std::optional<std::string> value;
        if (size_t eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        if (name != "--port" && name != "--slot" && name != "--interval" && name != "--count") {
            if (value && (name == "--json" || name == "--help" || name == "--version"))
                usage(std::string(name) + " takes no value");
            usage("unknown option " + std::string(arg) + " (see tavlo --help)");
        }
        if (!value) {
            if (i + 1 >= argc) usage(std::string(name) + " needs a value");
            value = argv[++i];
        }
        if (name == "--port")
            a.port = *value;
        else if (name == "--slot")
            a.slot = *value;
        else if (name == "--interval")
            a.interval = parse_interval(*value);
        else
            a.count = parse_count(*value);
    }
    return a;
}

}  // namespace tavlo::cli
