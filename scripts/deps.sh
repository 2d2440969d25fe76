#!/bin/sh
# Installs the Debian packages a group needs, when some are missing: as root with apt-get; otherwise it names
# what is missing and how to install it.
#   deps.sh build       the libraries and tools (scripts/build.sh, run.sh)
#   deps.sh test-build  that and what the tests and benchmarks build with (GoogleTest, GoogleMock, Benchmark)
#   deps.sh test        everything: the builds and every test stage (scripts/test.sh, .ci/run)
set -eu
group=${1:-test}

# The tools: compiler and build system, JSON, Asio, man pages (help2man, lowdown), VXI-11 (rpcgen, TI-RPC),
# mDNS (Avahi's client), the journal (SQLite).
build="cmake ninja-build g++ pkg-config nlohmann-json3-dev libboost-dev help2man lowdown libtirpc-dev rpcsvc-proto
  libavahi-client-dev libsqlite3-dev"
test_build="libgtest-dev libgmock-dev libbenchmark-dev"
# Test stages: the console's terminal tests (tmux), tavlo's tests (pytest,
# jsonschema, lexgrog of man-db), tavlo-scpid's real clients (pyvisa with
# pyvisa-py, lxi scpi, systemd's socket-activation launcher), the web page's
# browser and metrics tests (chromium driven by playwright-core from npm,
# Prometheus and promtool), the fuzz and memcheck stages, the Debian packages
# (CPack's dependency scan, lintian, the programs the package test runs), VXI-11 and discovery
# (rpcbind, avahi in network namespaces of the tests' own, zeroconf), pip into a virtual environment.
tests="tmux man-db python3-pytest python3-jsonschema python3-pyvisa python3-pyvisa-py lxi-tools systemd
  nodejs chromium prometheus clang valgrind dpkg-dev file lintian jq curl adduser
  rpcbind avahi-daemon avahi-utils dbus iproute2 python3-zeroconf python3-venv python3-setuptools python3-pip python3-wheel"
case $group in
  build) wanted=$build ;;
  test-build) wanted="$build $test_build" ;;
  test) wanted="$build $test_build $tests" ;;
  *) echo "usage: scripts/deps.sh [build|test-build|test]" >&2; exit 2 ;;
esac

missing=
for p in $wanted; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
# npm may come with a Node.js from elsewhere, which Debian's npm would conflict with.
if [ "$group" = test ] && ! command -v npm >/dev/null 2>&1; then missing="$missing npm"; fi
# libFuzzer's runtime: libclang-rt-dev where the archive has it, else clang 14's.
if [ "$group" = test ] && [ -z "$(find /usr/lib -name 'libclang_rt.fuzzer-*.a' 2>/dev/null | head -1)" ]; then
  missing="$missing libclang-rt-dev"
fi
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "Missing Debian packages:$missing" >&2
  echo "Install them with: sudo apt-get install$missing" >&2
  [ "$group" = test ] || exit 1
  echo "(the test stages that need them fail or say they are skipped)" >&2
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing Debian packages:$missing" >&2
install() { apt-get install -y --no-install-recommends "$@" >/dev/null; }
if ! install $missing; then
  apt-get update >/dev/null
  install $missing || {
    # Older archives name the fuzzer runtime by clang's version.
    missing=$(echo "$missing" | sed 's/libclang-rt-dev/libclang-rt-14-dev/')
    install $missing
  }
fi
