#!/bin/sh
# Builds the libraries and every tool (TAVLO-Test, tavlo, tavlo-scpid with its web page) and their man pages into
# build/, without the tests and benchmarks. The tree is the one run.sh and test.sh use (same options), so the
# README's ./build/... paths hold and a later test.sh only adds what is missing.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" build
jobs=$(nproc 2>/dev/null || echo 2)
echo "Building the libraries and tools in $root/build (the first build takes minutes: about 7 minutes of processor time)..." >&2
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" -j "$jobs" --target TAVLO KORVAN TAVLOBoard TAVLO-Test tavlo tavlo-scpid \
  tavlo_man tavlo_scpid_man tavlo_test_man >&2
cat >&2 <<DONE
Built:
  build/console/TAVLO-Test, build/cli/tavlo, build/server/tavlo-scpid
  build/driver/libTAVLO.so, build/adapter/libKORVAN.so, build/common/capi/libTAVLOBoard.so
  man pages: build/console/TAVLO-Test.1, build/cli/tavlo.1, build/server/tavlo-scpid.8 (man -l FILE)
  bash completion: cli/tavlo.bash-completion (. cli/tavlo.bash-completion)
DONE
