// tavlo run FILE, tavlo trigger, tavlo abort: a sequence file run by this process with the shared engine, and the
// two commands another shell sends to it.
#pragma once

#include "tavlo_common/sequence.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavlo::cli {

// Runs the sequence on slot (checked before anything moves). count replaces the file's; trigger_bus steps on
// `tavlo trigger`. Ctrl-C, SIGTERM and `tavlo abort` end it with its end setting applied. A progress line goes to
// standard error when that is a terminal. Returns what the run printed for its end.
std::string run_sequence_file(const std::string &path, uint8_t slot, const std::optional<unsigned long> &count,
                              bool trigger_bus, const std::optional<std::string> &port);
// The run on this bus (port: --port, else KORVAN_PORT): a trigger, or its end.
std::string signal_run(bool abort, const std::optional<std::string> &port);

// The sequence file's text: Error(Syntax) naming the file when it cannot be read.
std::string read_text_file(const std::string &path);
// The sequence file at path, parsed; an error names the file.
common::Sequence read_sequence_file(const std::string &path);

}  // namespace tavlo::cli
