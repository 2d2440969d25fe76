// The sequence file: CSV with a header row "dwell_s" and one column per setting ("analog1.volt", "power2.curr",
// "digital3.on"), one step a row, an empty cell leaving that setting as it is; "# count=N" (or "inf") and
// "# end=last|restore" lines before the header.
#pragma once

#include "tavlo_common/sequence.h"

#include <string>
#include <string_view>

namespace tavlo::common {

// Error(Syntax) naming the line (from 1) and what is wrong in it.
Sequence parse_sequence_file(std::string_view text);
// The file that parse_sequence_file reads back as the same sequence (its step mode is not the file's).
std::string sequence_file_text(const Sequence &sequence);

}  // namespace tavlo::common
