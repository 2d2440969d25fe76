// Standard input: keys and entries from the layer's own buffer, filled with
// read(2), so that the test for a waiting key sees everything that arrived.
#include "io/console_io.h"
#include "io/entry.h"
#include "io/internal.h"
#include "io/keys.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace con {
namespace {

// A terminal sends the bytes of one key together; after this pause an ESC
// stands alone and is the Esc key.
constexpr int kSequencePauseMs = 30;
// The most one read(2) takes.
constexpr size_t kReadChunk = 64 * 1024;
// Bounds the discarding at the end of a run, should the input never pause.
constexpr size_t kDiscardLimit = 1 << 20;

struct Input {
    std::vector<unsigned char> bytes;  // read, not yet taken: bytes[head..]
    size_t head = 0;
    bool ended = false;  // read(2) reported the end (or a lasting error)
};

Input g_in;

size_t Available() { return g_in.bytes.size() - g_in.head; }
const unsigned char *Next() { return g_in.bytes.data() + g_in.head; }

void Consume(size_t n) {
    g_in.head += n;
    if (g_in.head == g_in.bytes.size()) {
        g_in.bytes.clear();
        g_in.head = 0;
    } else if (g_in.head > 4096 && g_in.head * 2 > g_in.bytes.size()) {
        g_in.bytes.erase(g_in.bytes.begin(), g_in.bytes.begin() + static_cast<std::ptrdiff_t>(g_in.head));
        g_in.head = 0;
    }
}

// Waits up to timeout_ms (-1: no limit) for standard input and reads what it
// has. True when bytes arrived; false on timeout or at the end of input,
// which is then remembered: a closed input is never polled again.
bool Fill(int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    while (!g_in.ended) {
        int wait = timeout_ms;
        if (timeout_ms > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            g_in.ended = true;
            break;
        }
        if (ready == 0) return false;
        if (p.revents & POLLNVAL) {  // no standard input at all
            g_in.ended = true;
            break;
        }
        // Straight onto the buffer's end, in large pieces: a long line
        // arrives in few reads and is copied once.
        const size_t held = g_in.bytes.size();
        g_in.bytes.resize(held + kReadChunk);
        const ssize_t n = read(STDIN_FILENO, g_in.bytes.data() + held, kReadChunk);
        g_in.bytes.resize(held + static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0) return true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        g_in.ended = true;
    }
    return false;
}

bool Echoes() { return InputIsTerminal() && OutputIsTerminal(); }

// Moves count bytes from the buffer to the end of line. The first unechoed
// of them were typed while keys were read without echo; they are shown now,
// as if typed at the prompt.
void TakeInto(std::string &line, size_t count, size_t &unechoed) {
    const char *start = reinterpret_cast<const char *>(Next());
    const size_t show = std::min(count, unechoed);
    if (show > 0 && Echoes()) EchoTyped(start, show);
    unechoed -= show;
    line.append(start, count);
    Consume(count);
}

// The operator's next line for the entries, with its '\n'. On a terminal the
// line is typed in line mode, with echo and editing.
bool TakeLine(std::string &line, void *) {
    // Whatever the buffer holds was read with keys unechoed; a line read in
    // line mode is taken whole before this returns (so in line mode the
    // buffer is empty here).
    size_t unechoed = Available();
    bool drained = false;
    bool typed = false;
    // Bytes from the buffer's head already known to hold no line end: each
    // pass looks only at what arrived since, so a long line costs linear time.
    size_t searched = 0;
    for (;;) {
        const unsigned char *start = Next();
        const unsigned char *end = start + Available();
        const unsigned char *newline = std::find(start + searched, end, '\n');
        searched = Available();
        if (newline != end) {
            TakeInto(line, static_cast<size_t>(newline - start) + 1, unechoed);
            // Enter, echoed by the terminal, put the cursor at the start of
            // the next row.
            if (typed && Echoes()) SetColumn(1);
            return true;
        }
        if (g_in.ended) {
            if (Available() == 0) return false;
            TakeInto(line, Available(), unechoed);
            return true;
        }
        if (InputIsTerminal() && !drained && CurrentMode() == Mode::Keys) {
            // What was typed ahead belongs in front of the line; take it before
            // the terminal starts collecting the line itself.
            drained = true;
            while (Fill(0)) {
            }
            unechoed = Available();
            continue;
        }
        SetMode(Mode::Line);
        FlushOutput();
        Fill(-1);
        typed = true;
    }
}

EntrySource g_entries{{}, 0, TakeLine, nullptr};

// An entry has been read: keys are unechoed again. A rejected entry drops
// the rest of its line: left there, it would be read again by every later
// entry, and no number could be entered any more.
Entry Finish(Entry result) {
    if (result == Entry::NotConverted || result == Entry::TooLarge) ClearEntrySource(g_entries);
    SetMode(Mode::Keys);
    return result;
}

}  // namespace

bool KeyWaiting() {
    SetMode(Mode::Keys);
    FlushOutput();
    if (Available() == 0 && !g_in.ended) Fill(0);
    return Available() > 0 || g_in.ended;
}

bool WaitForKey(int timeout_ms) {
    SetMode(Mode::Keys);
    FlushOutput();
    if (Available() == 0 && !g_in.ended) Fill(timeout_ms);
    return Available() > 0 || g_in.ended;
}

int ReadKey() {
    SetMode(Mode::Keys);
    FlushOutput();
    bool complete = false;
    for (;;) {
        if (Available() == 0) {
            if (g_in.ended) return KeyInputEnd;
            Fill(-1);
            continue;
        }
        const DecodedKey key = DecodeKey(Next(), Available(), complete || g_in.ended);
        if (key.used > 0) {
            Consume(key.used);
            return key.key;
        }
        // The bytes may go on as a sequence. A terminal sends a sequence at
        // once, so a pause ends it; a pipe or file is read on to its next byte.
        if (InputIsTerminal()) {
            if (!Fill(kSequencePauseMs)) complete = true;
        } else {
            Fill(-1);
        }
    }
}

bool InputEnded() { return g_in.ended && Available() == 0 && g_entries.pos >= g_entries.text.size(); }

void DiscardKeys() {
    SetMode(Mode::Keys);
    ClearEntrySource(g_entries);
    size_t dropped = Available();
    Consume(Available());
    while (dropped < kDiscardLimit && Fill(0)) {
        dropped += Available();
        Consume(Available());
    }
}

Entry ReadWord(char (&word)[11]) {
    FlushOutput();
    return Finish(ScanWord(g_entries, word));
}

Entry ReadInt(int32_t &value) {
    FlushOutput();
    return Finish(ScanInt(g_entries, value));
}

Entry ReadDouble(double &value) {
    FlushOutput();
    return Finish(ScanDouble(g_entries, value));
}

}  // namespace con
