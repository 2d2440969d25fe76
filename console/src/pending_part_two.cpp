// Temporary: the commands of part two are being written; until then their
// keys say so instead of failing to link. Delete this file when they land.
#include "commands.h"
#include "terminal.h"

static void NotYet() { con::Print("(command not available yet)\n"); }
void ShowFirmwareDate() { NotYet(); }
void ShowFirmwareVersion() { NotYet(); }
void ShowProductId() { NotYet(); }
void ShowProductNumber() { NotYet(); }
void ShowHousekeeping() { NotYet(); }
void ShowHardware() { NotYet(); }
void Uptime() { NotYet(); }
bool RunOutputCommand(int) { return false; }
