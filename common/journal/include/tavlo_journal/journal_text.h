// The journal as people and programs read it: times as typed and shown, channel filters as typed, an entry as
// a line, a CSV row and JSON; and the filter as the local socket carries it. tavlo and the web page share these.
#pragma once

#include "tavlo_journal/journal_db.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tavlo::journal {

// A time as users give it, in Unix seconds: "2026-12-13T09:12:00Z" (UTC), "2026-12-13T10:12:00+01:00",
// "2026-12-13 09:12" or "2026-12-13" (this computer's time zone), "10m", "2h", "7d" (that long before now),
// "now", "@1797154320" (Unix seconds). Throws common::Error(Syntax) naming what (--since) and the text.
double parse_time(std::string_view text, double now, std::string_view what);
// "2026-12-13T09:12:00.123Z".
std::string iso_time(double t);

// "analog", "analog:3", "power:1-2,4" (KIND[:CHANNELS]). Throws common::Error(Syntax).
ChannelFilter parse_channel_filter(std::string_view text);
// Words as the command line takes them after --channel: "analog 3 power 1-2 digital".
std::vector<ChannelFilter> parse_channel_words(const std::vector<std::string> &words);

// Who made it: "local user ann pid 4242", "vxi11 127.0.0.1 link 3", "http 127.0.0.1", "server".
std::string who_text(const Entry &e);
// What happened: "analog 2 volt 1.00 V -> 2.00 V", "trip: WDOG ...".
std::string what_text(const Entry &e);

nlohmann::ordered_json entry_json(const Entry &e);
nlohmann::ordered_json page_json(const Page &page);
Page page_from_json(const nlohmann::json &doc);  // throws common::Error(Failed) for a document of another shape
std::string csv_header();                        // ends in a newline
std::string csv_row(const Entry &e);             // ends in a newline
std::string plain_line(const Entry &e);          // ends in a newline

// The filter through the local socket.
nlohmann::json filter_json(const Filter &f);
// Throws common::Error(Syntax) for a document that is no filter.
Filter filter_from_json(const nlohmann::json &doc);

}  // namespace tavlo::journal
