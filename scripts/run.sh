#!/bin/sh
# Builds TAVLO-Test and starts it (on the simulated SLX bus unless KORVAN_PORT
# says otherwise). Arguments go to TAVLO-Test. The build's progress goes to
# standard error, so that a first build (about a minute) does not look hung
# and standard output carries only the console's own text.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" build
echo "Building TAVLO-Test in $root/build (the first build takes about a minute)..." >&2
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" --target TAVLO-Test >&2
echo "Starting TAVLO-Test." >&2
exec "$root/build/console/TAVLO-Test" "$@"
