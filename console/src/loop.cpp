// The command loop: one key, one command, until Esc.
#include "loop.h"

#include "commands.h"
#include "io/console_io.h"
#include "state.h"

namespace {

constexpr char kHelp[] =
    "Press (if not explicitly specified, the case doesn't matter):\n"
    "    'q' to scan SLX for the device,       'o/O' to get/set SLX slot number,\n"
    "    'r/R' to get/set the digital outputs,\n"
    "    'a/A' to get/set the analog output voltage,\n"
    "    'b/B, c/C' to get/set the minimum/maximum analog output voltage,\n"
    "    's/S' to get/set the state of the analog outputs,\n"
    "    'e/E' to get/set the power output voltages,\n"
    "    'f/F' to get/set the power output currents,\n"
    "    'g/G, h/H' to get/set the minimum/maximum power output voltages,\n"
    "    'i/I' to get/set the maximum power output currents,\n"
    "    't/T' to get/set the state of the power outputs,\n"
    "    'z' to get the hardware information,  'k' to get housekeeping data,\n"
    "    'd' to get firmware date,             'v' to get firmware version,\n"
    "    'p' to get product identification,    'n' to get product number,\n"
    "    'u' to get uptime,\n"
    "    'Esc' to stop,                        '?' for this help...\n"
    "Note:\n"
    "  If not explicitely specified, the case does not matter.\n"
    "  Integral values can be entered in decimal, hexadecimal, or binary formats.\n"
    "  The hexadecimal format can be specified by the postfix 'h', the binary format\n"
    "  by 'b'. Example: 123, 7Bh, and 1111011b specify the same number.\n";

struct Row {
    int letter;  // upper case for rows compared in either case
    bool either_case;
    void (*run)();
};

// No key matches two rows, nor a row and an output command.
// clang-format off
constexpr Row kRows[] = {
    {'o', false, ShowSlot},
    {'O', false, SetSlot},
    {'Q', true, ScanDevice},
    {'D', true, ShowFirmwareDate},
    {'V', true, ShowFirmwareVersion},
    {'P', true, ShowProductId},
    {'N', true, ShowProductNumber},
    {'u', false, ShowUptime},
    {'U', false, MonitorUptime},
    {'K', true, ShowHousekeeping},
    {'Z', true, ShowHardware},
};
// clang-format on

int FoldUpper(int key) { return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key; }

void Dispatch(int key) {
    // Cursor and function keys name no command, whatever their code.
    if (key >= con::KeyFirstSpecial) return;
    for (const Row &row : kRows) {
        if ((row.either_case ? FoldUpper(key) : key) == row.letter) {
            row.run();
            return;
        }
    }
    RunOutputCommand(key);  // the 22 output commands, each with its own key
}

}  // namespace

void CommandLoop() {
    // The first pass takes '?' as its key, unless the run is quiet.
    bool help_first = !QuietMode;
    for (;;) {
        // The idle wait: blocks until a key arrives instead of polling.
        if (!help_first && !con::KeyWaiting()) {
            con::WaitForKey(-1);
            continue;
        }
        int key = help_first ? '?' : con::ReadKey();
        help_first = false;
        // The end of the input ends the run as Esc does.
        if (key == con::KeyInputEnd) key = con::KeyEsc;
        if (key == con::KeyEsc) return;
        if (key == '?') con::Print("%s", kHelp);
        Dispatch(key);
    }
}
