// Whole runs of TAVLO-Test on the simulated bus: switches, start-up and
// closing in each mode, the command loop, the slot and scan commands and the
// error lines, each compared as the complete standard output with the exit
// status.
#include "transcript.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kHelp = HelpText();
const std::string kStart = NormalStart();
const std::string kDebugStart = DebugStart();
const std::string kEnd = "Program finished";

const std::string kPrompt = "Enter the new SLX slot number: ";
const std::string kWrong = "Wrong value specified! The SLX slot number must be lower than 100h (256)\n";

// The usage text for a program name; @DATE@ stands for the build date.
std::string Usage(const std::string &name) {
    return name +
           " ver. 1.00, compilation date: @DATE@\n"
           "\nUsage: " +
           name +
           " LPT-Number [Switches]\n"
           "  Switch: { -option, /option }\n"
           "    options: Q, q: quiet mode          D, d: debug mode\n";
}

// The simulated adapter's error line for a call it was told to fail
// (fail=<call>, or the setting given); op is that call.
std::string InjectedFailure(const std::string &function, const std::string &op, const std::string &setting = "") {
    return "Error at " + function + ": KORVAN_" + op +
           ": I/O failure, I/O Error Message: simulated fault (fail=" + (setting.empty() ? op : setting) + ")\n";
}

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string port;
    std::string input;
    std::string out;
    int status;
    std::string argv0 = {};
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The build date, in its fixed form, replaces @DATE@ before comparing.
std::string WithDate(const std::string &expected, const std::string &actual) {
    const std::string marker = "@DATE@";
    const auto at = expected.find(marker);
    if (at == std::string::npos) return expected;
    std::smatch m;
    static const std::regex date(
        "compilation date: ((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 123][0-9] [0-9]{4})\n");
    if (!std::regex_search(actual, m, date)) return expected;  // then the comparison fails
    std::string result = expected;
    for (size_t p = result.find(marker); p != std::string::npos; p = result.find(marker))
        result.replace(p, marker.size(), m[1].str());
    return result;
}

class TranscriptTest : public testing::TestWithParam<Case> {};

TEST_P(TranscriptTest, WholeRun) {
    const Case &c = GetParam();
    ConsoleRun run;
    run.args = c.args;
    run.port = c.port;
    run.input = c.input;
    run.argv0 = c.argv0;
    const ConsoleResult r = RunConsole(run);
    EXPECT_EQ(r.out, WithDate(c.out, r.out));
    EXPECT_EQ(r.status, c.status) << "signal " << r.signal << "\nstandard error:\n" << r.err;
}

std::string CaseName(const testing::TestParamInfo<Case> &info) { return info.param.name; }

// ---------------------------------------------------------------- switches

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Switches, TranscriptTest,
    testing::Values(
        // Anything but a two-character switch prints the usage text and ends
        // with -1 before either library is asked (a failing port or a wrong
        // adapter version would show).
        Case{"UnknownSwitch", {"-x"}, "sim:fail=Open", "", Usage("TAVLO-Test"), 255},
        Case{"PortNumber", {"1"}, "sim:version=0x0200", "", Usage("TAVLO-Test"), 255},
        Case{"TwoLetters", {"-dq"}, "", "", Usage("TAVLO-Test"), 255},
        Case{"LongSwitch", {"-debug"}, "", "", Usage("TAVLO-Test"), 255},
        Case{"LoneDash", {"-"}, "", "", Usage("TAVLO-Test"), 255},
        Case{"LoneSlash", {"/"}, "", "", Usage("TAVLO-Test"), 255},
        Case{"GoodThenPort", {"-d", "1"}, "sim:fail=Open", "", Usage("TAVLO-Test"), 255},
        // The program name: after the last '/' or '\', up to the first '.'.
        Case{"NameFromDottedFile", {"1"}, "", "", Usage("my"), 255, "my.tool.exe"},
        Case{"NameFromPath", {"-"}, "", "", Usage("my"), 255, "/opt/lab.d/my.tool"},
        Case{"NameFromWindowsPath", {"-x"}, "", "", Usage("TAVLO-Test"), 255, "C:\\tools\\TAVLO-Test.exe"},
        // Accepted switches, repeated and in any order; debug wins.
        Case{"Normal", {}, "", "", kStart + kEnd, 0},
        Case{"Quiet", {"-q"}, "", "", "", 0},
        Case{"QuietSlash", {"/Q"}, "", "\x1b", "", 0},
        Case{"Debug", {"/d"}, "", "", kDebugStart + kEnd, 0},
        Case{"DebugBeforeQuiet", {"-D", "-q"}, "", "", kDebugStart + kEnd, 0},
        Case{"QuietBeforeDebug", {"-q", "/D", "-q"}, "", "", kDebugStart + kEnd, 0}),
    CaseName);
// clang-format on

// ---------------------------------------------------------------- start-up

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    StartUp, TranscriptTest,
    testing::Values(
        Case{"AdapterMajorTwo", {}, "sim:version=0x0200", "o",
             "Wrong KORVAN.dll Version, expected 1.00, found 2.00\n", 254},
        Case{"AdapterMajorTwoQuiet", {"-q"}, "sim:version=0x0203", "",
             "Wrong KORVAN.dll Version, expected 1.00, found 2.03\n", 254},
        // The driver library is not asked after the adapter's mismatch.
        Case{"AdapterMajorZeroDebug", {"-d"}, "sim:version=0x000A", "",
             "Checking KORVAN.dll Version...\nWrong KORVAN.dll Version, expected 1.00, found 0.10\n", 254},
        Case{"AdapterMinorAccepted", {"-d"}, "sim:version=0x0105", "",
             "Checking KORVAN.dll Version...\nKORVAN.dll Version: 1.05\n" + kDebugStart.substr(kDebugStart.find("Checking TAVLO")) + kEnd, 0},
        Case{"AdapterMinorLargest", {"-d"}, "sim:version=0x01FF", "",
             "Checking KORVAN.dll Version...\nKORVAN.dll Version: 1.255\n" + kDebugStart.substr(kDebugStart.find("Checking TAVLO")) + kEnd, 0},
        // A port that does not open: the error line, no flush, status 1.
        Case{"OpenFails", {}, "sim:fail=Open", "o", InjectedFailure("KORVAN_Open", "Open"), 1},
        Case{"OpenFailsDebug", {"-d"}, "sim:fail=Open", "",
             kDebugStart.substr(0, kDebugStart.find("Communication port")) + InjectedFailure("KORVAN_Open", "Open"), 1},
        Case{"OpenFailsQuiet", {"-q"}, "sim:fail=Open", "", InjectedFailure("KORVAN_Open", "Open"), 1},
        Case{"UnknownPort", {}, "bogus", "",
             "Error at KORVAN_Open: KORVAN_Open: unknown port 'bogus' in KORVAN_PORT, I/O Error Message: "
             "KORVAN_PORT must be unset, sim[:settings], /dev/i2c-N, i2c-N or i2c:N, each with optional settings\n",
             1},
        // A failed first flush is reported and the run goes on.
        Case{"FirstFlushFails", {}, "sim:fail=Flush_LPT", "o",
             "Communication port opened\n" + InjectedFailure("KORVAN_Flush_LPT", "Flush_LPT") + kHelp +
                 "SLX slot number: 05h (5)\n" + kEnd,
             0},
        Case{"FirstFlushFailsDebug", {"-d"}, "sim:fail=Flush_LPT@1", "",
             kDebugStart.substr(0, kDebugStart.find("Communication buffers")) +
                 InjectedFailure("KORVAN_Flush_LPT", "Flush_LPT", "Flush_LPT@1") + kHelp + kEnd,
             0},
        Case{"FirstFlushFailsQuiet", {"-q"}, "sim:fail=Flush_LPT", "",
             InjectedFailure("KORVAN_Flush_LPT", "Flush_LPT"), 0}),
    CaseName);
// clang-format on

// ---------------------------------------------------------------- loop

const std::string kLongIdle(100000, 'x');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Loop, TranscriptTest,
    testing::Values(
        Case{"HelpAgain", {}, "", "?", kStart + kHelp + kEnd, 0},
        Case{"HelpInQuietMode", {"-q"}, "", "?", kHelp, 0},
        Case{"HelpInDebugMode", {"-d"}, "", "?", kDebugStart + kHelp + kEnd, 0},
        // Keys without a command do nothing.
        Case{"IgnoredKeys", {"-q"}, "", std::string("0123456789 \n\r\txjlmwyXJLMWY\x01\x7f\xe4\xff") +
             std::string(1, '\0') + "o", "SLX slot number: 05h (5)\n", 0},
        Case{"ManyIgnoredKeys", {"-q"}, "", kLongIdle + "o", "SLX slot number: 05h (5)\n", 0},
        // Cursor and function keys do nothing, whatever letters they hold
        // (D, A, Q, the End and Page Down keys' codes of 'O' and 'Q').
        Case{"EscapeSequences", {"-q"}, "",
             "\x1b[A\x1b[D\x1bOQ\x1bOP\x1b[15~\x1b[4~\x1b[6~\x1b[1;5A\x1b[[A\x1b[99~o",
             "SLX slot number: 05h (5)\n", 0},
        Case{"EscapeSequencesNormal", {}, "", "\x1b[A\x1bOQ\x1b[15~", kStart + kEnd, 0},
        // Keys before Esc run in order; keys after it are discarded.
        Case{"EscDiscardsWaitingKeys", {}, "", "o?\x1bo?qO5\n", kStart + "SLX slot number: 05h (5)\n" + kHelp + kEnd,
             0},
        Case{"EscFromPipeIsNoAltKey", {"-q"}, "", "\x1bo", "", 0},
        // The end of the input ends the run as Esc does.
        Case{"EndOfInputAfterKeys", {}, "", "oQ", kStart + "SLX slot number: 05h (5)\nDevice found\n" + kEnd, 0}),
    CaseName);
// clang-format on

// ---------------------------------------------------------------- slot

const std::string kSlot5 = "SLX slot number: 05h (5)\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Slot, TranscriptTest,
    testing::Values(
        Case{"ShowSlot", {"-q"}, "sim:slot=0x2A", "o", "SLX slot number: 2Ah (42)\n", 0},
        Case{"ShowSlotDebug", {"-d"}, "", "o", kDebugStart + "Getting the SLX slot number:\n" + kSlot5 + kEnd, 0},
        Case{"ShowSlotFails", {}, "sim:fail=GetSlot", "o",
             kStart + InjectedFailure("KORVAN_GetSlot", "GetSlot") + "Buffers flushed\n" + kEnd, 0},
        Case{"ShowSlotFailsQuiet", {"-q"}, "sim:fail=GetSlot", "o", InjectedFailure("KORVAN_GetSlot", "GetSlot"), 0},
        Case{"ShowSlotFailsDebug", {"-d"}, "sim:fail=GetSlot", "o",
             kDebugStart + "Getting the SLX slot number:\n" + InjectedFailure("KORVAN_GetSlot", "GetSlot") +
                 "Flushing communication buffers of the KORVAN adapter...\n"
                 "Communication buffers of the KORVAN adapter were flushed\n" + kEnd,
             0},
        // The flush after a failure fails too: a second error line, nothing else.
        Case{"FlushAfterFailureFails", {}, "sim:fail=GetSlot,fail=Flush_LPT@2", "o",
             kStart + InjectedFailure("KORVAN_GetSlot", "GetSlot") + InjectedFailure("KORVAN_Flush_LPT", "Flush_LPT", "Flush_LPT@2") + kEnd,
             0},
        Case{"FlushAfterFailureFailsDebug", {"-d"}, "sim:fail=GetSlot,fail=Flush_LPT@2", "o",
             kDebugStart + "Getting the SLX slot number:\n" + InjectedFailure("KORVAN_GetSlot", "GetSlot") +
                 "Flushing communication buffers of the KORVAN adapter...\n" +
                 InjectedFailure("KORVAN_Flush_LPT", "Flush_LPT", "Flush_LPT@2") + kEnd,
             0},
        // 'O' in every number form; 'o' shows the result.
        Case{"SetHex", {"-q"}, "", "OFFh\no", kPrompt + "SLX slot number: FFh (255)\n", 0},
        Case{"SetBinary", {"-q"}, "", "O11111111b\no", kPrompt + "SLX slot number: FFh (255)\n", 0},
        Case{"SetDecimal", {"-q"}, "", "O255\no", kPrompt + "SLX slot number: FFh (255)\n", 0},
        Case{"SetSmall", {"-q"}, "sim:slot=9", "O5\no", kPrompt + kSlot5, 0},
        Case{"SetNormalPrintsOnlyPrompt", {}, "", "O7\n", kStart + kPrompt + kEnd, 0},
        Case{"SetDebugConfirms", {"-d"}, "", "O11111111b\n",
             kDebugStart + "Setting the SLX slot number:\n" + kPrompt + "SLX slot number set to FFh (255)\n" + kEnd,
             0},
        Case{"SetBlankLinesFirst", {"-q"}, "", "O\n\n   7\no", kPrompt + "SLX slot number: 07h (7)\n", 0},
        // 256 and beyond: the wrong-value line, the slot stays.
        Case{"Set256", {"-q"}, "", "O256\no", kPrompt + kWrong + kSlot5, 0},
        Case{"Set100h", {"-q"}, "", "O100h\no", kPrompt + kWrong + kSlot5, 0},
        Case{"Set300Debug", {"-d"}, "", "O300\n",
             kDebugStart + "Setting the SLX slot number:\n" + kPrompt + kWrong + kEnd, 0},
        Case{"SetMinusOne", {"-q"}, "", "O-1\no", kPrompt + kWrong + kSlot5, 0},
        // Words that are no number: the wrong-value line and no adapter call
        // (the adapter would fail if it were called).
        Case{"SetRejectedWords", {"-q"}, "sim:fail=SetSlot", "O7B\nOxyz\nO12b\nO7BH\nO-\no",
             kPrompt + kWrong + kPrompt + kWrong + kPrompt + kWrong + kPrompt + kWrong + kPrompt + kWrong + kSlot5,
             0},
        // An 11-character entry: ten characters now, the eleventh for the
        // next entry and never a key.
        Case{"SetElevenCharacters", {"-q"}, "", "O1234567890o\noO",
             kPrompt + kWrong + kSlot5 + kPrompt + kWrong, 0},
        Case{"SetRestOfLineForNextEntry", {"-q"}, "", "O12345678903\nOo",
             kPrompt + kWrong + kPrompt + "SLX slot number: 03h (3)\n", 0},
        Case{"SetTwoWordsOneLine", {"-q"}, "", "O7 9\nOo", kPrompt + kPrompt + "SLX slot number: 09h (9)\n", 0},
        Case{"SetFails", {}, "sim:fail=SetSlot", "O7\no",
             kStart + kPrompt + InjectedFailure("KORVAN_SetSlot", "SetSlot") + "Buffers flushed\n" + kSlot5 + kEnd, 0},
        // The end of the input at the prompt: no adapter call, then the end.
        Case{"EndAtPrompt", {}, "sim:fail=SetSlot", "O", kStart + kPrompt + kEnd, 0},
        Case{"EndAtPromptAfterBlankLines", {"-q"}, "sim:fail=SetSlot", "O  \n\n\t", kPrompt, 0},
        Case{"EndAtPromptDebug", {"-d"}, "sim:fail=SetSlot", "O\n",
             kDebugStart + "Setting the SLX slot number:\n" + kPrompt + kEnd, 0}),
    CaseName);
// clang-format on

// ---------------------------------------------------------------- scan

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Scan, TranscriptTest,
    testing::Values(
        Case{"Found", {}, "", "q", kStart + "Device found\n" + kEnd, 0},
        Case{"FoundUpperCase", {"-q"}, "", "Q", "Device found\n", 0},
        Case{"FoundDebug", {"-d"}, "", "q",
             kDebugStart + "Scanning the bus for the device:\nDevice found\nScan finished\n" + kEnd, 0},
        Case{"NoCard", {"-q"}, "sim:slot=none", "q", "Device not found\n", 0},
        Case{"OtherSlotDebug", {"-d"}, "", "O3\nq",
             kDebugStart + "Setting the SLX slot number:\n" + kPrompt + "SLX slot number set to 03h (3)\n" +
                 "Scanning the bus for the device:\nDevice not found\nScan finished\n" + kEnd,
             0},
        // Only the selected slot is probed, and the selection stays.
        Case{"ScanKeepsSlot", {"-q"}, "sim:slot=7", "O7\nqO8\nqo",
             kPrompt + "Device found\n" + kPrompt + "Device not found\nSLX slot number: 08h (8)\n", 0},
        Case{"Fails", {}, "sim:fail=Check", "q",
             kStart +
                 "Error at TAVLO_Check: KORVAN_Check: bus timeout from device 1 in slot 05h, I/O Error Message: "
                 "simulated fault (fail=Check)\nBuffers flushed\n" + kEnd,
             0},
        Case{"FailsQuiet", {"-q"}, "sim:fail=Check", "q",
             "Error at TAVLO_Check: KORVAN_Check: bus timeout from device 1 in slot 05h, I/O Error Message: "
             "simulated fault (fail=Check)\n",
             0},
        Case{"FailsDebug", {"-d"}, "sim:fail=Check", "q",
             kDebugStart +
                 "Scanning the bus for the device:\n"
                 "Error at TAVLO_Check: KORVAN_Check: bus timeout from device 1 in slot 05h, I/O Error Message: "
                 "simulated fault (fail=Check)\n"
                 "Flushing communication buffers of the KORVAN adapter...\n"
                 "Communication buffers of the KORVAN adapter were flushed\n" + kEnd,
             0}),
    CaseName);
// clang-format on

}  // namespace
