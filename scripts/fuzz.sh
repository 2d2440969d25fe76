#!/bin/sh
# libFuzzer targets (clang). Usage:
#   scripts/fuzz.sh            regression: each target a fixed number of runs from its seed corpus
#   scripts/fuzz.sh long [S]   each target S seconds (default 600), new inputs kept in build-fuzz/corpus
set -eu
cd "$(dirname "$0")/.."
mode=${1:-regression}
seconds=${2:-600}
runs=${FUZZ_RUNS:-20000}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVLO_FUZZ=ON -DTAVLO_BUILD_TESTS=OFF -DTAVLO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_all

for bin in build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  seeds=tests/fuzz/corpus/$name
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  if [ "$mode" = long ]; then
    "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=build-fuzz/ "$work" "$seeds"
  else
    # A scratch corpus first, so the seeds in the repo are never rewritten.
    scratch=$(mktemp -d)
    log=build-fuzz/fuzz_$name.log
    if ! "$bin" -runs="$runs" -seed=1 -artifact_prefix=build-fuzz/ "$scratch" "$seeds" >"$log" 2>&1; then
      tail -40 "$log"
      echo "fuzz_$name FAILED (input saved under build-fuzz/)" >&2
      exit 1
    fi
    tail -1 "$log"
    rm -rf "$scratch"
  fi
  echo "fuzz_$name: survived"
done
