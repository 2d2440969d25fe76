// tavlo journal: the journal tavlo-scpid keeps of every change, read through the server that owns the bus or,
// when none runs, from the file in its state directory.
#pragma once

#include "args.h"

namespace tavlo::cli {

// Prints the entries the options select (plain lines, --csv or --json). Throws common::Error: Syntax for a bad
// option, Failed when no journal can be read.
void journal(const Args &args);

}  // namespace tavlo::cli
