// Program-wide state of the console: the run's mode and the key being handled.
#pragma once

extern bool DebugMode;        // every progress line is printed
extern bool QuietMode;        // the few lines normal mode adds are left out
extern bool ShowHelpAtStart;  // the loop's first pass takes '?' as its key
extern int CurrentKey;        // key value being handled (>= 256: a cursor or function key)
