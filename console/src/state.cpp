// The run's mode, set from the switches at start-up.
#include "state.h"

bool DebugMode = false;
bool QuietMode = false;
