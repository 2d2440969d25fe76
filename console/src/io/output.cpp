// Output to standard output with the cursor column tracked from what was
// written, and the few cursor operations.
#include "io/console_io.h"
#include "io/internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace con {
namespace {

int g_column = 1;

void Track(const char *text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') {
            g_column = 1;
        } else if (c == '\t') {
            g_column = (g_column - 1) / 8 * 8 + 9;
        } else if (c == '\b') {
            if (g_column > 1) --g_column;
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xBF)) {
            // Control characters take no column; neither do the continuation
            // bytes of a UTF-8 character.
        } else {
            ++g_column;
        }
    }
}

// Output that cannot be written ends the run here rather than unwinding:
// the command under way must not go on to talk to the board for a screen
// nobody sees. _exit, because exit would flush the same lost output again.
[[noreturn]] void WriteFailed(int error) {
    DiscardKeys();
    SetMode(Mode::Original);
    std::fprintf(stderr, "TAVLO-Test: write error: %s\n", std::strerror(error != 0 ? error : EIO));
    _exit(1);
}

// One stdio call on standard output (true when it worked); a failure ends
// the run with the reason stdio left in errno.
template <class Call> void Checked(Call call) {
    errno = 0;
    if (!call()) WriteFailed(errno);
}

void Write(const char *text, size_t count) {
    Checked([&] { return std::fwrite(text, 1, count, stdout) == count; });
    Track(text, count);
}

void VPrint(const char *format, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        Write(small, static_cast<size_t>(n));
    } else {
        std::vector<char> large(static_cast<size_t>(n) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        Write(large.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

// Escape sequences change the real cursor, not the tracked column.
void Control(const char *sequence) {
    Checked([&] { return std::fputs(sequence, stdout) >= 0; });
}
void Control(int n, char final) {
    Checked([&] { return std::fprintf(stdout, "\x1b[%d%c", n, final) >= 0; });
}

}  // namespace

void Print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    VPrint(format, args);
    va_end(args);
}

void PrintAndFlush(const char *format, ...) {
    va_list args;
    va_start(args, format);
    VPrint(format, args);
    va_end(args);
    FlushOutput();
}

void FlushOutput() {
    Checked([] { return std::fflush(stdout) == 0; });
}

int WhereX() { return g_column; }

void SetColumn(int column) { g_column = column < 1 ? 1 : column; }

void GotoX(int column) {
    if (column < 1) column = 1;
    if (OutputIsTerminal()) {
        Control(column, 'G');
        g_column = column;
        return;
    }
    // Plain text can only move on: to the left means a fresh line.
    if (column < g_column) Write("\n", 1);
    while (g_column < column) Write(" ", 1);
}

void ClearToEol() {
    if (OutputIsTerminal()) Control("\x1b[K");
}

void ClearTo(int column) {
    if (OutputIsTerminal() && column > g_column) Control(column - g_column, 'X');
}

void ClearRow() {
    if (!OutputIsTerminal()) return;
    Control("\r\x1b[K");
    g_column = 1;
}

bool OutputIsTerminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

void EchoTyped(const char *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n' || (c >= 0x20 && c != 0x7F)) Write(&bytes[i], 1);
    }
}

}  // namespace con
