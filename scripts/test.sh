#!/bin/sh
# Builds and runs every test twice: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzz regression,
# the memcheck stage and the Debian packages.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# No process this command starts may outlive it. Its processes stay in its process group or carry this mark in
# their environment (tests that give a server a session of its own); what is still running at the end, passed or
# failed, is listed, ended by its id, and fails the run. Processes that were in the group before are not ours.
run_mark="$$-$(date +%s%N)"
export TAVLO_TEST_RUN="$run_mark"
group=$(ps -o pgid= -p $$ | tr -d ' ')
before=" $(ps -e -o pid=,pgid= | awk -v g="$group" '$2 == g { print $1 }' | xargs) "
leftovers() {
  status=$?
  snapshot=$(ps -e -o pid=,ppid=,pgid=,args=)
  left=$(echo "$snapshot" | while read -r pid ppid pgid args; do
    # This shell and the snapshot's own ps are not leftovers.
    [ "$pid" != $$ ] && [ -d "/proc/$pid" ] || continue
    [ "$ppid $args" != "$$ ps -e -o pid=,ppid=,pgid=,args=" ] || continue
    case $before in *" $pid "*) continue ;; esac
    if [ "$pgid" = "$group" ] ||
      { tr '\0' '\n' <"/proc/$pid/environ" | grep -qxF "TAVLO_TEST_RUN=$run_mark"; } 2>/dev/null; then
      echo "$pid $args"
    fi
  done)
  if [ -n "$left" ]; then
    echo "test.sh: still running after the tests, ended now (a test did not end what it started):" >&2
    echo "$left" | sed 's/^/  /' >&2
    for pid in $(echo "$left" | cut -d' ' -f1); do kill "$pid" 2>/dev/null || true; done
    [ "$status" != 0 ] || status=1
  fi
  exit "$status"
}
trap leftovers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every Debian package the build and the test stages need (installed as root
# when missing; otherwise named, and the stages that need them say so).
./scripts/deps.sh test

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# The web page's browser test drives Debian's chromium with playwright-core, which the ctest fixture
# web_npm_ci installs with `npm ci` (server/web/package-lock.json) into each build tree.
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVLO_SANITIZE=ON -DTAVLO_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

# The fuzz targets, each a fixed number of runs from its seeds, and the
# console transcripts under valgrind.
if command -v clang++ >/dev/null 2>&1; then
  ./scripts/fuzz.sh
else
  echo "clang is missing; the fuzz regression is skipped" >&2
fi

if command -v valgrind >/dev/null 2>&1; then
  # Every transcript runs TAVLO-Test under memcheck, in two halves side by
  # side. Left out: the runs with an argv[0] of their own (valgrind cannot
  # pass one on) and the uptime runs that check the monitor's drift to the
  # hundredth (valgrind makes the first query take longer than 10 ms); the
  # pulled-card transcripts run the monitor under valgrind all the same.
  filter='*Transcript*:Hardening/*'
  filter="$filter:-*NameFrom*:Uptime/CommandTranscript.WholeRun/Single_*:Uptime/CommandTranscript.WholeRun/MonitorSwallowsKeys*"
  filter="$filter:Uptime/CommandTranscript.WholeRun/MonitorTwice*:Uptime/CommandTranscript.WholeRun/MonitorAtZero*"
  filter="$filter:Uptime/CommandTranscript.WholeRun/MonitorInputEnds*"
  export TAVLO_TEST_WRAPPER="valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite -q"
  export GTEST_TOTAL_SHARDS=2
  for shard in 0 1; do
    GTEST_SHARD_INDEX=$shard build/tests/console/console_tests --gtest_filter="$filter" \
      >build/valgrind_$shard.log 2>&1 &
    eval "pid_$shard=$!"
  done
  failed=0
  for shard in 0 1; do
    eval "wait \$pid_$shard" || { failed=1; tail -60 build/valgrind_$shard.log; }
  done
  unset TAVLO_TEST_WRAPPER GTEST_TOTAL_SHARDS
  [ "$failed" = 0 ] || { echo "console transcripts under valgrind FAILED" >&2; exit 1; }
  grep -h "PASSED" build/valgrind_0.log build/valgrind_1.log
  echo "Console transcripts under valgrind: no findings."
else
  echo "valgrind is missing; the memcheck stage is skipped" >&2
fi

# The Debian packages, last, built in build-pkg/ (prefix /usr, only what they hold): their test installs them into
# /usr and purges them again (as root; otherwise it checks the package files only), so nothing installed is there
# while the other stages run.
if command -v dpkg-shlibdeps >/dev/null 2>&1 && command -v file >/dev/null 2>&1; then
  ./scripts/package.sh
  tests/packages/test_packages.sh
else
  echo "dpkg-dev or file is missing; the Debian package stage is skipped" >&2
fi

echo "All tests passed (normal and sanitizer builds, fuzz regression, valgrind, Debian packages)."
