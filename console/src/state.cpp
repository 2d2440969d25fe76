#include "state.h"

bool DebugMode = false;
bool QuietMode = false;
bool ShowHelpAtStart = true;
int CurrentKey = 0;
