// The error line and the flush of the console's error pattern.
#include "report.h"

#include "io/console_io.h"
#include "state.h"

#include <korvan.h>

void ReportError(const char *function) {
    // The adapter keeps the texts of its last failure only until its next
    // call, so both are fetched first.
    const char *error = KORVAN_ErrorMessage();
    const char *io_error = KORVAN_IO_ErrorMessage();
    con::Print("Error at %s: %s, I/O Error Message: %s\n", function, error, io_error);
}

void FlushBuffers() {
    if (DebugMode) con::Print("Flushing communication buffers of the KORVAN adapter...\n");
    if (KORVAN_Flush_LPT() != 0) {
        ReportError("KORVAN_Flush_LPT");
        return;
    }
    if (DebugMode)
        con::Print("Communication buffers of the KORVAN adapter were flushed\n");
    else if (!QuietMode)
        con::Print("Buffers flushed\n");
}

bool Succeeded(int32_t status, const char *function) {
    if (status == 0) return true;
    ReportError(function);
    FlushBuffers();
    return false;
}
