// Error line of a failed library call and the adapter flush that follows it.
#pragma once

#include <cstdint>

void ReportError(const char *function);
void FlushBuffers();

// The console's answer to a library call's status: true for 0; otherwise
// the error line naming function, then the flush, and false (the caller
// ends its command, or goes on where it must).
bool Succeeded(int32_t status, const char *function);
