// /api/journal's query string as the journal's filter: since, until (times as tavlo journal takes them),
// channel=KIND[:CHANNELS] (repeated: any of them), limit (1..1000, default 100), order=newest (newest first,
// paged with before=ID) or order=oldest (the default: time order, paged with after=ID).
#pragma once

#include "tavlo_journal/journal_db.h"

#include <stdexcept>
#include <string_view>

namespace tavlo::web {

// Throws common::Error(Syntax) naming the parameter.
journal::Filter decode_journal_query(std::string_view target, double now);

}  // namespace tavlo::web
