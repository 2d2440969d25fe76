// Runs the built TAVLO-Test as the operator's scripted session: given
// arguments (and argv[0]), environment and standard input bytes, it captures
// the complete standard output and the exit status. Standard input and
// output are pipes, so the program runs without a terminal.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct ConsoleRun {
    std::vector<std::string> args;                         // arguments after argv[0]
    std::string input;                                     // standard input; closed after these bytes
    std::string port;                                      // KORVAN_PORT; empty: "sim" (a fresh private bus)
    std::string argv0;                                     // empty: the program's path
    std::vector<std::pair<std::string, std::string>> env;  // further variables
    std::string output_file;    // standard output opened on this file (/dev/full) instead of a pipe
    bool close_output = false;  // the pipe of standard output is closed before the program writes
    int timeout_ms = 10000;     // a run still going then is killed and fails the test
};

struct ConsoleResult {
    std::string out;         // everything written to standard output
    std::string err;         // standard error
    int status = -1;         // exit status 0..255; -1 when ended by a signal
    int signal = 0;          // the signal that ended the run, if any
    bool timed_out = false;  // killed after timeout_ms
};

// What every run in debug or normal mode prints before its first command:
// the help text, and the start-up lines with it.
// (Functions, so that tables built at start-up can use them safely.)
const std::string &HelpText();
const std::string &NormalStart();  // "Communication port opened" ... help
const std::string &DebugStart();   // version checks ... help

// The three modes of a run, for tables whose expected output is written once
// with marks for what depends on the mode (every transcript table uses them):
//   {D:text}  only in debug mode (progress lines, confirmations)
//   {Q:text}  not in quiet mode (the start-up lines, the monitor's Esc hint)
//   {F}       the flush after an error line, as each mode prints it (debug:
//             its two lines; normal: "Buffers flushed"; quiet: nothing)
enum Mode { Debug = 1, Normal = 2, Quiet = 4, AllModes = Debug | Normal | Quiet };
const char *ModeName(Mode mode);
std::vector<std::string> ModeArgs(Mode mode);  // the switch that selects it
std::string ExpandMarks(const std::string &text, Mode mode);
// What a run in the mode prints before its first command and after Esc.
std::string ModeStart(Mode mode);
std::string ModeEnd(Mode mode);

// One table case in one of the modes it names. C has a name and a mask of
// the modes it runs in.
template <class C> struct InMode {
    C c;
    Mode mode;
};
template <class C> void PrintTo(const InMode<C> &m, std::ostream *os) { *os << m.c.name << "/" << ModeName(m.mode); }

template <class C> std::vector<InMode<C>> InModes(std::initializer_list<C> cases) {
    std::vector<InMode<C>> all;
    for (const C &c : cases)
        for (Mode m : {Debug, Normal, Quiet})
            if (c.modes & m) all.push_back({c, m});
    return all;
}

// The test name of a case in its mode, for INSTANTIATE_TEST_SUITE_P.
struct ModeCaseName {
    template <class Info> std::string operator()(const Info &info) const {
        return std::string(info.param.c.name) + "_" + ModeName(info.param.mode);
    }
};

// Path of the TAVLO-Test executable under test.
const char *ConsolePath();

// Runs TAVLO-Test once. A spawn failure or a timeout is also reported as a
// failure of the current test.
ConsoleResult RunConsole(const ConsoleRun &run);

// A table case run in its mode: its port and input, the mode's switch.
template <class C> ConsoleResult RunInMode(const InMode<C> &m) {
    ConsoleRun run;
    run.args = ModeArgs(m.mode);
    run.port = m.c.port;
    run.input = m.c.input;
    return RunConsole(run);
}

// The whole standard output a table case expects in its mode.
template <class C> std::string ExpectedInMode(const InMode<C> &m) {
    return ModeStart(m.mode) + ExpandMarks(m.c.out, m.mode) + ModeEnd(m.mode);
}
