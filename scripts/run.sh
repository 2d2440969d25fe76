#!/bin/sh
# Builds TAVLO-Test and starts it (on the simulated SLX bus unless KORVAN_PORT
# says otherwise). Arguments go to TAVLO-Test.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target TAVLO-Test >/dev/null
exec "$root/build/console/TAVLO-Test" "$@"
