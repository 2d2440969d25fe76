// Error line of a failed library call and the adapter flush that follows it.
#pragma once

void ReportError(const char *function);
void FlushBuffers();
