// tavlo --help: what it prints.
#pragma once

namespace tavlo::cli {

extern const char *const kHelp;

}  // namespace tavlo::cli
