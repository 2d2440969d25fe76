// 'o' shows the SLX slot the adapter has selected, 'O' selects another one,
// 'q' probes the selected slot for the board.
#include "commands.h"
#include "io/console_io.h"
#include "report.h"
#include "state.h"
#include "string2ulong.h"

#include <korvan.h>
#include <tavlo.h>

#include <cstdint>

namespace {

// The slot calls' backplane and reserved arguments; always these.
constexpr int32_t kBackplane = 1;
constexpr int32_t kReserved = 0;

}  // namespace

void ShowSlot() {
    if (DebugMode) con::Print("Getting the SLX slot number:\n");
    uint8_t slot = 0;
    if (!Succeeded(KORVAN_GetSlot(&slot, kBackplane, kReserved), "KORVAN_GetSlot")) return;
    con::Print("SLX slot number: %02Xh (%u)\n", unsigned(slot), unsigned(slot));
}

void SetSlot() {
    if (DebugMode) con::Print("Setting the SLX slot number:\n");
    con::Print("Enter the new SLX slot number: ");
    char word[11];
    if (con::ReadWord(word) == con::Entry::End) return;
    // A word that is no number never reaches the adapter either.
    uint32_t value = 0;
    if (String2ULong(word, value) != 0 || value >= 256) {
        con::Print("Wrong value specified! The SLX slot number must be lower than 100h (256)\n");
        return;
    }
    if (!Succeeded(KORVAN_SetSlot(static_cast<uint8_t>(value), kBackplane, kReserved), "KORVAN_SetSlot")) return;
    if (DebugMode) con::Print("SLX slot number set to %02Xh (%u)\n", unsigned(value), unsigned(value));
}

void ScanDevice() {
    if (DebugMode) con::Print("Scanning the bus for the device:\n");
    uint8_t found = 0;
    const int32_t status = TAVLO_Check(&found);
    con::ClearRow();
    if (!Succeeded(status, "TAVLO_Check")) return;
    con::Print("Device %s\n", found != 0 ? "found" : "not found");
    if (DebugMode) con::Print("Scan finished\n");
}
