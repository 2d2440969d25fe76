// tavlo journal: filters from the options, pages through the owner or from the file, one output format.
#include "journal.h"

#include "output.h"

#include "tavlo_common/error.h"
#include "tavlo_common/json.h"
#include "tavlo_common/owner.h"
#include "tavlo_journal/journal_text.h"

#include <unistd.h>

#include <chrono>
#include <functional>

namespace tavlo::cli {
namespace {

using common::Error;
using common::Fault;

// Raises a Syntax Error, which the caller reports as a bad command line rather than a failed read.
[[noreturn]] void usage(const std::string &text) { throw Error(Fault::Syntax, text); }

// The current wall time in seconds since the epoch is taken once, so --since and --until given as
// relative times are resolved against the same moment.
journal::Filter filter_of(const Args &a) {
    journal::Filter f;
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (a.since) f.since = journal::parse_time(*a.since, now, "--since");
    if (a.until) f.until = journal::parse_time(*a.until, now, "--until");
    // Equal times are refused too, because a window with until equal to since would select
    // nothing.
    if (f.since && f.until && *f.until <= *f.since) usage("--until must come after --since");
    // words[0] is the command word journal itself, since this is only called for that command, so
    // the copy holds just the arguments after it.
    std::vector<std::string> words(a.words.begin() + 1, a.words.end());
    if (a.channel) {
        if (words.empty()) usage("--channel needs KIND [CHANNEL]...: analog 3, power 1-2, digital");
        f.channels = journal::parse_channel_words(words);
    } else if (!words.empty()) {
        usage("unexpected argument \"" + words[0] + "\" after journal (channels follow --channel)");
    }
    return f;
}

// Every page of the journal the filter selects, in time order, each handed to take.
using Take = std::function<void(const journal::Page &)>;

// Pages are asked for one at a time; each request carries the whole filter as JSON text, including
// the after_id of the previous page.
void through_owner(journal::Filter f, const Take &take) {
    for (;;) {
        common::local::Request q{.op = common::local::Op::Journal};
        q.journal_filter = journal::filter_json(f).dump();
        std::string reply = common::owner::call(q);
        journal::Page page;
        try {
            // Parsing with exceptions off marks bad JSON as discarded, so it is turned into a
            // ProtocolError like the other malformed replies and handed to nonsense.
            nlohmann::json doc = nlohmann::json::parse(common::local::journal_of(reply), nullptr, false);
            if (doc.is_discarded()) throw common::local::ProtocolError("a journal page that is no JSON");
            page = journal::page_from_json(doc);
        } catch (const common::local::ProtocolError &e) {
            common::owner::nonsense(e);
        }
        take(page);
        // A page with more set but no entries also ends the loop: without an entry there is no id
        // to continue after, and the same request would repeat forever.
        if (!page.more || page.entries.empty()) return;
        // Continuing after the last id seen asks for the entries that follow it, so no entry is
        // handed to take twice.
        f.after_id = page.entries.back().id;
    }
}

// given tells whether the directory came from --state-dir; the hint to pass --state-dir is added
// only when the default directory was used.
void from_file(const std::string &state_dir, bool given, journal::Filter f, const Take &take) {
    std::string path = journal::file_in(state_dir);
    // The file's existence is checked first, so a missing journal is reported as Failed with the
    // path instead of surfacing as whatever the open call reports.
    if (::access(path.c_str(), F_OK) != 0)
        throw Error(Fault::Failed, "no journal: no tavlo-scpid serves this bus and there is no " + path +
                                       (given ? std::string() : " (give the server's --state-dir DIR)"));
    journal::Database db = journal::Database::open_reader(path);
    // The file is read in pages of kMaxPage entries, the same page-after-id loop as through the
    // owner.
    f.limit = journal::kMaxPage;
    for (;;) {
        journal::Page page = db.query(f);
        take(page);
        if (!page.more || page.entries.empty()) return;
        f.after_id = page.entries.back().id;
    }
}

}  // namespace

void journal(const Args &a) {
    // Both flags choose the whole output format, so giving both is refused before any journal is
    // read.
    if (a.csv && a.json) usage("--csv and --json: choose one");
    journal::Filter filter = filter_of(a);

    // With --json the entries are collected across all pages and printed as one document at the
    // end; plain lines and CSV rows are written as each page arrives.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // The CSV header goes out before the first page, so it appears even when no entry matches.
    if (a.csv) write_output(journal::csv_header());
    Take take = [&](const journal::Page &page) {
        for (const journal::Entry &e : page.entries) {
            if (a.json)
                all.push_back(journal::entry_json(e));
            else
                write_output(a.csv ? journal::csv_row(e) : journal::plain_line(e));
        }
    };
    // The owner's journal is the one being written; a given --state-dir names a file to read instead.
    if (!a.state_dir && common::owner::link_if_serving(a.port))
        through_owner(filter, take);
    else
        from_file(a.state_dir.value_or(journal::kServiceStateDir), a.state_dir.has_value(), filter, take);
    // The array sits under the key entries, so a query that matches nothing still prints one valid
    // document with an empty array.
    if (a.json) write_output(common::json_text(nlohmann::ordered_json{{"entries", std::move(all)}}) + "\n");
}

}  // namespace tavlo::cli
