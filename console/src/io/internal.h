// What the parts of the input/output layer share among themselves; the
// commands above it use console_io.h only.
#pragma once

#include <cstddef>

namespace con {

// How the terminal on standard input is set up.
enum class Mode {
    Original,  // as the program found it
    Keys,      // keys one by one, without echo (ICANON and ECHO cleared)
    Line,      // the operator types a line with echo; Enter ends it
};

// Switches standard input's terminal (nothing when it is none).
void SetMode(Mode mode);
// The mode the terminal is in.
Mode CurrentMode();

bool InputIsTerminal();

// Sets the tracked cursor column (the terminal moved the cursor itself).
void SetColumn(int column);
// Writes bytes of the operator's typing that the terminal did not echo:
// printable characters and line ends.
void EchoTyped(const char *bytes, size_t count);

}  // namespace con
