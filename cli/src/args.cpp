// Command-line options of tavlo: its table of options and the checks of their values.
#include "args.h"

#include "tavlo_common/error.h"
#include "tavlo_common/options.h"

#include <limits>

namespace tavlo::cli {
namespace {

using common::Error;
using common::Fault;

// Every refusal in this file goes through here, so a bad option or value always reaches the caller
// as one Error of kind Syntax and never as a partial Args.
[[noreturn]] void usage(const std::string &text) { throw Error(Fault::Syntax, text); }

double parse_interval(const std::string &text) {
    // A sample a millisecond at most, a day at least.
    if (auto v = common::number_within(text, 0.001, 86400)) return *v;
    // Reached when number_within yields nothing: text that is no number and a number outside 0.001
    // to 86400 get the same message.
    usage("bad --interval \"" + text + "\": expected seconds from 0.001 to 86400");
}

unsigned long parse_count(const std::string &text) {
    // The lower bound of 1 refuses --count 0, so a run with a count always takes at least one
    // sample; the upper bound is the largest unsigned long.
    if (auto v = common::integer_within(text, 1, std::numeric_limits<unsigned long>::max())) return *v;
    usage("bad --count \"" + text + "\": expected a number of samples from 1");
}

}  // namespace

// Options may stand anywhere among the words, so checks that depend on the command word (words[0])
// can only run after scan_options has gone through everything.
Args parse_args(int argc, char **argv) {
    Args a;
    // Each entry gives a long name, a short letter (0 for none), whether a value follows, and a
    // callback that writes into a by reference while scan_options runs.
    const common::Option options[] = {
        {"--help", 'h', false, [&](const std::string &) { a.help = true; }},
        {"--version", 'V', false, [&](const std::string &) { a.version = true; }},
        {"--json", 0, false, [&](const std::string &) { a.json = true; }},
        common::port_option(a.port),
        common::slot_option(a.slot),
        {"--interval", 0, true, [&](const std::string &v) { a.interval_text = v; }},
        {"--duration", 0, true, [&](const std::string &v) { a.duration = v; }},
        {"--what", 0, true, [&](const std::string &v) { a.what = v; }},
        {"--output", 'o', true, [&](const std::string &v) { a.output = v; }},
        {"--format", 0, true, [&](const std::string &v) { a.format = v; }},
        {"--count", 0, true, [&](const std::string &v) { a.count = parse_count(v); }},
        {"--since", 0, true, [&](const std::string &v) { a.since = v; }},
        {"--until", 0, true, [&](const std::string &v) { a.until = v; }},
        {"--state-dir", 0, true, [&](const std::string &v) { a.state_dir = v; }},
        {"--channel", 0, false, [&](const std::string &) { a.channel = true; }},
        {"--csv", 0, false, [&](const std::string &) { a.csv = true; }},
        {"--trigger", 0, true,
         [&](const std::string &v) {
             // Only the exact word bus is accepted; anything else is refused here and never stored
             // in a.trigger.
             if (v != "bus") usage("bad --trigger \"" + v + "\": expected bus (steps on `tavlo trigger`)");
             a.trigger = v;
         }},
    };
    // The %s in each text is filled by scan_options with the offending option, for an unknown
    // option, a missing value or a value given to a flag.
    const common::OptionTexts texts{.unknown = "unknown option %s (see tavlo --help)",
                                    .needs_value = "%s needs a value",
                                    .takes_no_value = "%s takes no value"};
    // argv[0] is skipped; what is not an option, or comes after "--", is returned as the command
    // and its arguments.
    a.words = common::scan_options(std::vector<std::string>(argv + 1, argv + argc), options, texts, &a.dashes);
    // log reads its --interval with a unit (100ms); monitor's is seconds.
    bool log = !a.words.empty() && a.words[0] == "log";
    // For example, monitor --interval 0.5 sets interval to 0.5, while log --interval 100ms leaves
    // interval empty and keeps only the text for plan_log.
    if (a.interval_text && !log) a.interval = parse_interval(*a.interval_text);
    // The later per-command checks do not cover these log options, so they are refused here for
    // every other command.
    if ((a.duration || a.what || a.output || a.format) && !log)
        usage("--duration, --what, -o and --format belong to log");
    return a;
}

}  // namespace tavlo::cli
