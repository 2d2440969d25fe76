// tavlo: sets and reads the TAVLO board from the shell, for scripts.
#include "args.h"
#include "help.h"
#include "journal.h"
#include "log.h"
#include "name.h"
#include "output.h"
#include "sequence_run.h"
#include "setup_file.h"
#include "supervise.h"

#include "tavlo_common/board.h"
#include "tavlo_common/json.h"
#include "tavlo_common/owner.h"
#include "tavlo_common/slew.h"
#include "tavlo_common/text.h"

#include "korvan_simctl.h"
#include "tavlo_version.h"

#include <korvan.h>
#include <tavlo.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

namespace tc = tavlo::common;
using tavlo::cli::Args;
using tc::Error;
using tc::Fault;
using tc::Kind;


// Raises a Syntax Error for a wrong command line; main turns it into a message and the Error's
// exit status.
[[noreturn]] void usage(const std::string &text) { throw Error(Fault::Syntax, text); }

Kind kind_arg(const std::string &word) {
    if (auto k = tc::parse_kind(word)) return *k;
    usage("unknown kind \"" + word + "\": expected analog, power or digital");
}

// Milliseconds since the epoch are split into whole seconds for gmtime_r and a remainder for the
// fraction: 5250 ms gives 1970-01-01T00:00:05.250Z.
std::string iso_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = std::time_t(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return buf;
}

// Runs one command; slot_ is set only once a board has been chosen, which lets command() tell
// whether a failure came after a slot was picked. status_ is the exit status for the commands that
// report their own, log and supervise.
class Run {
public:
    // hint receives a line that says what to do about a failure, when there is one.
    Run(const Args &a, std::string &hint) : a_(a), hint_(hint) {}

    // Errors are always rethrown after a hint may have been set; when both conditions hold, the
    // --port hint replaces the slot hint.
    void command() {
        try {
            dispatch();
        } catch (const Error &e) {
            // No acknowledge from a slot without a board: the adapter's texts name the status, not the remedy.
            if (slot_ && e.call() && e.call()->status == KORVAN_E_NO_ACK && !present(*slot_))
                hint_ = "no board in slot " + std::to_string(*slot_) + "; `tavlo scan` lists the slots with a board";
            // The adapter names the variable it reads; the text may have come from --port instead.
            if (a_.port && e.call() && e.call()->function == "KORVAN_Open")
                hint_ = "the port text \"" + tc::printable(*a_.port) + "\" came from --port, not from KORVAN_PORT";
            throw;
        }
    }

private:
    // Asking whether a board is present can fail in turn; that is taken as present, so no hint is
    // given.
    static bool present(uint8_t slot) {
        try {
            return tc::board_present(slot);
        } catch (const Error &) {
            return true;  // unknown: no hint rather than a wrong one
        }
    }

    // Options that belong to another command are refused before any command runs, so nothing is
    // opened for a misplaced option.
    void dispatch() {
        const auto &w = a_.words;
        if (w.empty()) usage("no command given (see tavlo --help)");
        const std::string &cmd = w[0];
        if ((a_.interval || a_.count) && cmd != "monitor" && cmd != "run")
            usage("--interval and --count belong to monitor");
        if (a_.trigger && cmd != "run") usage("--trigger belongs to run");
        if ((a_.since || a_.until || a_.state_dir || a_.channel || a_.csv) && cmd != "journal")
            usage("--since, --until, --channel, --csv and --state-dir belong to journal");
        if (cmd == "info") {
            no_more_args(1);
            info();
        } else if (cmd == "scan") {
            no_more_args(1);
            scan();
        } else if (cmd == "get") {
            get();
        } else if (cmd == "set") {
            set();
        } else if (cmd == "name") {
            // The adapter and board are passed as callbacks, so name_command opens them only for
            // what needs the board.
            tavlo::cli::write_output(tavlo::cli::name_command(
                w, a_.json, [this] { open_adapter(); }, [this] { return open_board(); }));
        } else if (cmd == "off") {
            no_more_args(1);
            off();
        } else if (cmd == "monitor") {
            no_more_args(1);
            monitor();
        } else if (cmd == "log") {
            tavlo::cli::LogPlan plan = tavlo::cli::plan_log(a_);  // refusals before the board is opened
            // run_log gives 0, or 1 when a slot was missed; main returns that status.
            status_ = tavlo::cli::run_log(plan, open_board());
        } else if (cmd == "sim") {
            sim();
        } else if (cmd == "supervise") {
            supervise();
        } else if (cmd == "journal") {
            tavlo::cli::journal(a_);
        } else if (cmd == "run" || cmd == "save" || cmd == "apply") {
            sequence_file(cmd);
        } else if (cmd == "trigger" || cmd == "abort") {
            no_more_args(1);
            // cmd decides which signal signal_run sends; its text goes out through print_text.
            print_text(tavlo::cli::signal_run(cmd == "abort", a_.port));
        } else {
            usage("unknown command \"" + cmd + "\" (see tavlo --help)");
        }
    }

    // n is the number of words allowed including the command: with n of 1, tavlo info extra is
    // refused, naming extra.
    void no_more_args(size_t n) {
        if (a_.words.size() > n) usage("unexpected argument \"" + a_.words[n] + "\" after " + a_.words[0]);
    }

    // Every command that touches the bus opens it here, so the note below is printed at most once
    // per run.
    void open_adapter() {
        // Through tavlo-scpid while it owns the bus, else the adapter itself.
        tc::owner::open_port(a_.port);
        // Without a port the adapter takes the simulated bus, which looks like hardware: a person at a terminal
        // is told; a script (standard error not a terminal) gets no noise.
        const char *env = std::getenv("KORVAN_PORT");
        // The note appears only when neither --port nor a non-empty KORVAN_PORT chose the port and
        // standard error is a terminal.
        if (!a_.port && (!env || !*env) && isatty(STDERR_FILENO))
            std::fprintf(stderr, "tavlo: note: KORVAN_PORT is not set: this is %s, not hardware\n",
                         tc::opened_port().text().c_str());
    }

    // slot_ is stored before it is returned, so an error from a later read already finds it in
    // command().
    uint8_t open_board() {
        open_adapter();
        slot_ = tc::choose_slot(a_.slot);
        return *slot_;
    }

    // --json prints the document on one line; otherwise the plain text as given.
    void print(const nlohmann::ordered_json &doc, const std::string &plain) {
        tavlo::cli::write_output(a_.json ? tc::json_text(doc) + '\n' : plain);
    }

    // Identity, capabilities, housekeeping and uptime are all read before anything is printed, so
    // a failing read prints nothing.
    void info() {
        uint8_t slot = open_board();
        tc::Identity id = tc::read_identity(slot);
        tc::Capabilities caps = tc::read_capabilities(slot);
        tc::Housekeeping hk = tc::read_housekeeping(slot);
        double up = tc::read_uptime(slot);
        print(tc::info_document(slot, id, caps, hk, up), tavlo::cli::plain_info(slot, id, caps, hk, up));
    }

    void scan() {
        open_adapter();
        std::vector<uint8_t> slots = tc::scan_slots();
        nlohmann::ordered_json doc;
        doc["slots"] = slots;
        print(doc, tavlo::cli::plain_scan(slots));
    }

    // Words after the kind are channel words (numbers, ranges or names) and then quantity names;
    // channel lists are checked before the board is opened.
    void get() {
        const auto &w = a_.words;
        std::vector<Kind> kinds(std::begin(tc::kKinds), std::end(tc::kKinds));
        std::vector<unsigned> channels;
        std::vector<std::string> channel_words;   // numbers, ranges or a channel's name
        std::vector<const tc::Quantity *> names;  // only these values, bare
        // Without a kind word all kinds are read, each with all its channels.
        if (w.size() > 1) kinds = {kind_arg(w[1])};
        for (size_t i = 2; i < w.size(); ++i) {
            // Channel lists start with a digit, quantity names and channel names with anything else.
            if (tc::is_channel_name(w[i]) && tc::is_quantity_word(w[i])) {
                // Quantity names only appear from w[2] on, so a kind word was given and kinds
                // holds that one kind.
                names.push_back(quantity_arg(kinds[0], w[i]));
                continue;
            }
            // Once a quantity name was seen, any further channel word is refused.
            if (!names.empty()) usage("channel \"" + w[i] + "\" after a quantity name: channels come first");
            if (!tc::is_channel_name(w[i])) tc::parse_channels(w[i]);  // refused before the board is opened
            channel_words.push_back(w[i]);
        }
        uint8_t slot = open_board();
        // The names file is needed only when some channel word is a name rather than a number.
        names_ = tavlo::cli::names_for(std::any_of(channel_words.begin(), channel_words.end(),
                                                   [](const std::string &word) { return tc::is_channel_name(word); }));
        for (const std::string &word : channel_words)
            for (unsigned ch : tavlo::cli::get_channels(kinds[0], word, names_))
                if (std::find(channels.begin(), channels.end(), ch) == channels.end()) channels.push_back(ch);
        tc::Capabilities caps = tc::read_capabilities(slot);
        std::vector<tc::ChannelReading> readings;
        for (Kind kind : kinds) {
            // With no channel words, every channel the board reports for that kind is read.
            std::vector<unsigned> chs = !channels.empty() ? channels : tc::all_channels(kind, caps);
            tc::check_channels(kind, chs, caps);
            auto r = tc::read_channels(slot, kind, chs);
            readings.insert(readings.end(), r.begin(), r.end());
        }
        // Without quantity names the full channel table is shown; with them, only those values.
        if (names.empty())
            show_channels(slot, kinds, readings);
        else
            print(tavlo::cli::json_values(slot, readings, names), tavlo::cli::plain_values(readings, names));
    }

    // Refusals list every quantity of the kind, taken from quantities(kind).
    static const tc::Quantity *quantity_arg(Kind kind, const std::string &name) {
        if (const tc::Quantity *q = tc::find_quantity(kind, name)) return q;
        std::string known;
        for (const tc::Quantity &q : tc::quantities(kind)) known += (known.empty() ? "" : ", ") + std::string(q.name);
        usage("unknown " + std::string(tc::kind_name(kind)) + " quantity \"" + name + "\": expected " + known);
    }

    // Words are kind, channel list or name, then NAME=VALUE items; the list is checked before the
    // board is opened.
    void set() {
        const auto &w = a_.words;
        if (w.size() < 2) usage("set needs KIND CHANNEL NAME=VALUE...");
        Kind kind = kind_arg(w[1]);
        if (w.size() < 3) usage("set needs a CHANNEL after the kind");
        if (!tc::is_channel_name(w[2])) tc::parse_channels(w[2]);  // a bad list refused before the board is opened
        std::vector<std::string_view> items(w.begin() + 3, w.end());
        // slew= rates go to the bus's owner first, so that the settings given with them ramp at them.
        std::vector<tc::SlewSetting> slews = tc::take_slew_settings(kind, items);
        std::vector<tc::Setting> settings;
        // Other settings are parsed unless the command carried slew items and nothing else
        // remained, so a slew-only set changes no other setting.
        if (slews.empty() || !items.empty()) settings = tc::parse_settings(kind, items);
        uint8_t slot = open_board();
        // As in get, the names file is loaded only when the channel word is a name.
        names_ = tavlo::cli::names_for(tc::is_channel_name(w[2]));
        std::vector<unsigned> channels = tc::channels_of_text(kind, w[2], names_);
        tc::Capabilities caps = tc::read_capabilities(slot);
        tc::check_channels(kind, channels, caps);
        for (const tc::SlewSetting &s : slews) tc::set_slew(slot, *s.quantity, channels, s.rate);
        // The readings shown are those apply_settings returns after writing.
        show_channels(slot, {kind}, tc::apply_settings(slot, kind, channels, settings, caps));
    }

    // Every output is switched off first, then all channels of all kinds are read back and shown
    // as the result.
    void off() {
        uint8_t slot = open_board();
        tc::Capabilities caps = tc::read_capabilities(slot);
        tc::all_off(slot, caps);
        names_ = tavlo::cli::names_for(false);  // the outputs are off whatever the names file holds
        std::vector<Kind> kinds(std::begin(tc::kKinds), std::end(tc::kKinds));
        std::vector<tc::ChannelReading> readings;
        for (Kind kind : kinds) {
            auto r = tc::read_channels(slot, kind, tc::all_channels(kind, caps));
            readings.insert(readings.end(), r.begin(), r.end());
        }
        show_channels(slot, kinds, readings);
    }

    void show_channels(uint8_t slot, const std::vector<Kind> &kinds, const std::vector<tc::ChannelReading> &r) {
        print(tc::get_document(slot, kinds, r, &names_), tavlo::cli::plain_channels(kinds, r, &names_));
    }

    // Sample i is due at start + period * i; the first is read at once. sleep_until returns at
    // once when late, so unlike log a late sample is still taken, not skipped.
    void monitor() {
        using clock = std::chrono::steady_clock;
        uint8_t slot = open_board();
        auto period =
            std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(a_.interval.value_or(1.0)));
        if (!a_.json) tavlo::cli::write_output(tavlo::cli::plain_monitor_header());
        tc::DriftMeter drift;
        auto start = clock::now();
        for (unsigned long i = 0; !a_.count || i < *a_.count; ++i) {
            if (i > 0) std::this_thread::sleep_until(start + period * i);
            tc::BoardSample read = tc::read_sample(slot);
            tavlo::cli::Sample s;
            s.uptime_s = read.uptime_s;
            s.time = iso_time(std::chrono::system_clock::now());
            // Drift compares the board's uptime with the steady time elapsed at counted_at.
            s.drift_ppm = drift.add(s.uptime_s, std::chrono::duration<double>(read.counted_at - start).count());
            s.housekeeping = read.housekeeping;
            tavlo::cli::write_output(a_.json ? tavlo::cli::json_monitor_row(s) : tavlo::cli::plain_monitor_row(s));
            tavlo::cli::flush_output();  // each sample as it comes, for pipes
        }
    }

    // Accepts exactly sim reset, sim remove, or sim set with one SETTING word.
    void sim() {
        const auto &w = a_.words;
        bool set = w.size() >= 2 && w[1] == "set";
        if (set && w.size() != 3) usage("sim set needs one SETTING[,SETTING...] such as temp=90");
        if (!set && (w.size() != 2 || (w[1] != "reset" && w[1] != "remove")))
            usage("sim needs reset, remove or set SETTING");
        const char *port = a_.port ? a_.port->c_str() : std::getenv("KORVAN_PORT");
        std::optional<std::string> bus = korvan::sim::SharedBusName(port);
        if (!bus)
            usage("sim " + w[1] + " works on a shared simulated bus only, not on port \"" + std::string(port) + "\"");
        std::string message;
        int status = set               ? korvan::sim::SetSharedBus(*bus, w[2], message)
                     : w[1] == "reset" ? korvan::sim::ResetSharedBus(*bus, message)
                                       : korvan::sim::RemoveSharedBus(*bus, message);
        // For set, a bad argument or bad configuration is a Syntax error, since the setting came
        // from the command line; any other nonzero status is Failed.
        if (set && (status == KORVAN_E_BAD_ARGUMENT || status == KORVAN_E_BAD_CONFIG))
            throw Error(Fault::Syntax, message);
        if (status != 0) throw Error(Fault::Failed, message);
        nlohmann::ordered_json doc;
        doc["bus"] = *bus;
        doc["action"] = w[1];
        doc["message"] = message;
        print(doc, message + '\n');
    }

    // dashes of 1 means "--" came right after supervise: tavlo supervise -- cmd a gives words
    // supervise, cmd, a and dashes 1.
    void supervise() {
        const auto &w = a_.words;
        if (a_.dashes != 1 || w.size() < 2) usage("supervise needs -- COMMAND [ARGUMENT]...");
        // The board is found before the command runs: without it nothing could make the outputs safe.
        uint8_t slot = open_board();
        status_ = tavlo::cli::supervise({w.begin() + 1, w.end()}, a_.port, slot, a_.json);
    }

    void print_text(const std::string &text) {
        nlohmann::ordered_json doc;
        // The last character, the newline of the plain text, is dropped for the JSON message; an
        // empty text stays empty.
        doc["message"] = text.substr(0, text.size() - 1);
        print(doc, text);
    }

    // run FILE, save FILE, apply FILE (sequence_run.cpp, setup_file.cpp).
    void sequence_file(const std::string &cmd) {
        // --count and --trigger reach run_sequence_file only; save and apply ignore them.
        if (a_.words.size() != 2) usage(cmd + " needs one FILE");
        if (a_.interval) usage("--interval belongs to monitor");
        const std::string &file = a_.words[1];
        uint8_t slot = open_board();
        if (cmd == "run")
            print_text(tavlo::cli::run_sequence_file(file, slot, a_.count, a_.trigger.has_value(), a_.port));
        else if (cmd == "save")
            print_text(tavlo::cli::save_setup(file, slot));
        else
            print_text(tavlo::cli::apply_setup(file, slot));
    }

    // a_ and hint_ are references to objects of main, which outlive the Run.
    const Args &a_;
    std::string &hint_;
    std::optional<uint8_t> slot_;
    tc::ChannelNames names_;  // shown beside the channels' numbers
    int status_ = 0;

public:
    int status() const { return status_; }
};

}  // namespace

// args is declared outside the try so the handler can read --json; if parse_args itself threw,
// args keeps its defaults and no JSON error document is written.
int main(int argc, char **argv) {
    // A closed pipe on standard output is an error to report, not a signal
    // that ends the run silently.
    std::signal(SIGPIPE, SIG_IGN);
    Args args;
    std::string hint;
    try {
        args = tavlo::cli::parse_args(argc, argv);
        // With both --help and --version, help is printed.
        if (args.help) {
            tavlo::cli::write_output(tavlo::cli::kHelp);
        } else if (args.version) {
            char v[96];
            // Each version number carries a major part in its high byte and a minor part in its
            // low byte: 0x0103 prints as 1.03.
            std::snprintf(v, sizeof v, "tavlo %s (driver %u.%02u, adapter %u.%02u)\n", TAVLO_VERSION_TEXT,
                          unsigned(TAVLO_Version() >> 8), unsigned(TAVLO_Version() & 0xFF),
                          unsigned(KORVAN_Version() >> 8), unsigned(KORVAN_Version() & 0xFF));
            tavlo::cli::write_output(v);
        } else {
            Run run(args, hint);
            run.command();
            // Flushed before returning, so a failed write of buffered output surfaces as
            // WriteFailed rather than being lost at exit.
            tavlo::cli::flush_output();
            return run.status();
        }
        tavlo::cli::flush_output();
        return 0;
    } catch (const Error &e) {
        // Messages echo what came from outside (arguments, a board's texts): no control bytes to the terminal.
        std::fprintf(stderr, "tavlo: %s\n", tc::printable(e.what()).c_str());
        if (!hint.empty()) std::fprintf(stderr, "tavlo: %s\n", hint.c_str());
        // With --json the error is also written to standard output as a document; if even that
        // write fails, the status is 1.
        if (args.json) {
            try {
                tavlo::cli::write_output(tc::json_text(tc::error_document(e)) + '\n');
                tavlo::cli::flush_output();
            } catch (const tavlo::cli::WriteFailed &w) {
                std::fprintf(stderr, "tavlo: %s\n", w.text.c_str());
                return 1;
            }
        }
        // The status depends on the Error's Fault, so a script can tell a bad command line from a
        // failed operation.
        return e.exit_status();
    } catch (const tavlo::cli::WriteFailed &w) {
        std::fprintf(stderr, "tavlo: %s\n", w.text.c_str());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavlo: %s\n", e.what());
        return 1;
    }
}
