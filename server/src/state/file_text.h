// Whole files of the state directory: read, and written so that after a crash a file is the old one or the new
// one, whole.
#pragma once

#include <optional>
#include <string>

namespace tavlo::server {

// The text of path (up to 1 MiB); nullopt when there is no file. Throws common::Error(Fault::Failed).
std::optional<std::string> read_file_text(const std::string &path);

// A temporary file written and synced, renamed over path (in dir), dir synced. Throws
// common::Error(Fault::Failed) naming what failed.
void write_file_atomically(const std::string &dir, const std::string &path, const std::string &text);

}  // namespace tavlo::server
