// The formatted entries ("%10s", "%d", "%lf") as scanners over the
// operator's lines. They read like formatted standard input: white space,
// line ends included, is skipped first, and what a conversion does not take
// stays for the next entry.
#pragma once

#include "io/console_io.h"

#include <cstdint>
#include <string>

namespace con {

// The text entries read from: what is left of the lines already taken, and
// where the next line comes from.
struct EntrySource {
    std::string text;  // unread rest of the lines taken so far
    size_t pos = 0;
    // Appends the next line (with its '\n', if it had one) to line; false
    // when the input has ended.
    bool (*next_line)(std::string &line, void *context) = nullptr;
    void *context = nullptr;
};

Entry ScanWord(EntrySource &source, char (&word)[11]);
Entry ScanInt(EntrySource &source, int32_t &value);
// Decimal fractions, and "inf" or "infinity" in any case. A number beyond
// double's range is infinity of its sign and one below it zero, as with
// formatted input; "nan" is not converted (no setpoint is undefined).
Entry ScanDouble(EntrySource &source, double &value);

// Drops what is left of the lines taken so far.
void ClearEntrySource(EntrySource &source);

}  // namespace con
