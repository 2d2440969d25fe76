// The console's input/output layer under the commands: keys, entries,
// output, the terminal's modes, the clock and the pause. The only code that
// knows termios and escape sequences. Everything the program prints goes
// through Print or PrintAndFlush, so that the layer knows the cursor column,
// keeps the output in order and sees a failed write.
#pragma once

#include <cstdint>

namespace con {

constexpr int KeyEsc = 27;
constexpr int KeyInputEnd = -1;       // standard input has ended (not the End key)
constexpr int KeyFirstSpecial = 256;  // decoded escape sequences are >= this

// Sets up the terminal (raw keys when standard input is a terminal) and the
// handlers that restore it on every way out. Safe to call when not a tty.
// SIGPIPE is ignored, so that a closed pipe on standard output is a failed
// write like any other.
void Init();
// Restores the terminal: line mode, echo, cursor visible. Idempotent.
void Restore();

// Is a key (or the end of input) waiting? Never blocks.
bool KeyWaiting();
// Waits until a key is waiting or timeout_ms passes (-1: no limit). Returns
// KeyWaiting().
bool WaitForKey(int timeout_ms);
// Reads one key without echo: a character 1..255, Esc 27, a decoded escape
// sequence >= 256, or KeyInputEnd when standard input has ended.
int ReadKey();
// True once standard input has ended (no more keys, no more entries).
bool InputEnded();
// Reads and drops every key and entry text that is waiting, without waiting.
void DiscardKeys();

// Formatted entries after a prompt, read like formatted standard input from
// the operator's line (line mode with echo on a terminal). What a conversion
// leaves of the line stays for the next entry.
// An entry that does not convert (or is too large) drops the rest of its
// line, so the next entry reads what the operator types next.
enum class Entry { Converted, NotConverted, TooLarge, End };
Entry ReadWord(char (&word)[11]);  // "%10s"
Entry ReadInt(int32_t &value);     // "%d"; digits beyond 32 bits: TooLarge, value untouched
Entry ReadDouble(double &value);   // "%lf"

// Output to standard output (printf-like), tracking the cursor column.
// Standard output that cannot be written ends the run at once, as Esc would
// and without a further call to the board: the waiting keys are dropped,
// the terminal is restored, "TAVLO-Test: write error: <reason>" goes to
// standard error and the status is 1.
void Print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Print, then flush: the text is on the screen before anything else
// happens (the fields of the uptime monitor).
void PrintAndFlush(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes out what Print has buffered; a failed write ends the run as above.
void FlushOutput();
// 1-based cursor column as tracked from what was written.
int WhereX();
// Moves the cursor to a 1-based column of the current row (ESC [ n G on a
// terminal; plain text movement otherwise).
void GotoX(int column);
// Clears from the cursor to the end of the row, or up to (not including) a
// column; nothing when standard output is not a terminal.
void ClearToEol();
void ClearTo(int column);
// Moves to the first column and clears the whole row (a terminal only).
void ClearRow();
// True when standard output is a terminal (escape sequences allowed).
bool OutputIsTerminal();

// Milliseconds of a monotonic clock since program start, modulo 2^32.
uint32_t ClockMs();
// Pauses about one millisecond without overshooting much.
void SleepMs(int ms);
// Pauses until ms after the end of the previous paced pause, so that a loop
// pausing once per pass keeps a period of ms on average: a pause that
// overshot is taken off the next. After a longer stall it pauses ms from now.
void PaceMs(int ms);

}  // namespace con
