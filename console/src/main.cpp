// TAVLO-Test: the operator's console for the TAVLO board.
#include "io/console_io.h"
#include "loop.h"
#include "report.h"
#include "state.h"

#include <korvan.h>
#include <tavlo.h>

#include <cstdint>
#include <cstring>

namespace {

// Reads the switches: each argument is '-' or '/' and the letter D or Q in
// either case, nothing more. False selects the usage text.
bool ReadSwitches(int argc, char **argv) {
    if (argc < 1) return false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') return false;
        const char letter = arg[1] >= 'a' && arg[1] <= 'z' ? static_cast<char>(arg[1] - 'a' + 'A') : arg[1];
        if (letter == 'D')
            DebugMode = true;
        else if (letter == 'Q')
            QuietMode = true;
        else
            return false;
        if (arg[2] != '\0') return false;
    }
    return true;
}

// The program's path after its last '/' or '\', up to the first '.'.
void PrintProgramName(const char *path) {
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    for (const char *p = name; *p != '\0' && *p != '.'; ++p) con::Print("%c", *p);
}

void PrintUsage(const char *path) {
    PrintProgramName(path);
    con::Print(" ver. 1.00, compilation date: %s\n", __DATE__);
    con::Print("\nUsage: ");
    PrintProgramName(path);
    con::Print(
        " LPT-Number [Switches]\n  Switch: { -option, /option }\n"
        "    options: Q, q: quiet mode          D, d: debug mode\n");
}

// Only major version 1 is understood; the minor number may be anything.
bool VersionAccepted(const char *library, uint16_t version) {
    const unsigned major = version >> 8, minor = version & 0xFFu;
    if (major != 1) {
        con::Print("Wrong %s Version, expected 1.00, found %u.%02u\n", library, major, minor);
        return false;
    }
    if (DebugMode) con::Print("%s Version: %u.%02u\n", library, major, minor);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (!ReadSwitches(argc, argv)) {
        PrintUsage(argc >= 1 && argv[0] != nullptr ? argv[0] : "TAVLO-Test");
        return -1;
    }
    if (DebugMode) QuietMode = false;
    con::Init();

    if (DebugMode) con::Print("Checking KORVAN.dll Version...\n");
    if (!VersionAccepted("KORVAN.dll", KORVAN_Version())) return -2;
    if (DebugMode) con::Print("Checking TAVLO.dll Version...\n");
    if (!VersionAccepted("TAVLO.dll", TAVLO_Version())) return -2;

    if (DebugMode) con::Print("Opening the communication port...\n");
    if (KORVAN_Open() != 0) {
        ReportError("KORVAN_Open");
        return 1;
    }
    if (!QuietMode) con::Print("Communication port opened\n");
    FlushBuffers();

    CommandLoop();

    con::DiscardKeys();
    if (!QuietMode) con::Print("Program finished");
    con::Restore();
    return 0;
}
