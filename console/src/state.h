// Program-wide state of the console: the run's mode.
#pragma once

extern bool DebugMode;  // every progress line is printed
extern bool QuietMode;  // the few lines normal mode adds are left out
