// The command loop: shows the help text at start (unless quiet), then runs
// one command per key until Esc or the end of the input.
#pragma once

void CommandLoop();
