// The operator commands the command loop dispatches to.
#pragma once

// Slot and scan
void ShowSlot();    // 'o'
void SetSlot();     // 'O'
void ScanDevice();  // 'q', 'Q'

// Device information
void ShowFirmwareDate();     // 'd', 'D'
void ShowFirmwareVersion();  // 'v', 'V'
void ShowProductId();        // 'p', 'P'
void ShowProductNumber();    // 'n', 'N'
void ShowHousekeeping();     // 'k', 'K'
void ShowHardware();         // 'z', 'Z'

// Uptime
void ShowUptime();     // 'u': one reading
void MonitorUptime();  // 'U': the live monitor, until Esc

// The 22 output commands (r/R a/A b/B c/C s/S e/E f/F g/G h/H i/I t/T, case
// exact). Runs the command the key names; false when it names none.
bool RunOutputCommand(int key);
