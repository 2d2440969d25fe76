#!/bin/sh
# Builds the Debian packages (libtavlo1, libtavlo-dev, tavlo-tools, tavlo-scpid, python3-tavlo) into dist/ from
# a build tree of their own, build-pkg/: install prefix /usr, as a Debian package needs, and only what the packages
# hold (no tests, no benchmarks). build/ is left as it is.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$root/build-pkg
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/deps.sh" build
# CPack's DEB generator finds the Depends with dpkg-shlibdeps, which needs file.
for tool in cpack dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package.sh: $tool is missing (apt-get install cmake dpkg-dev file)" >&2; exit 1; }
done

echo "Building the packaged libraries and tools in $build (the first time as long as scripts/build.sh: the same compilations)..." >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DTAVLO_BUILD_TESTS=OFF -DTAVLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >&2

rm -rf "$build/cpack"
if ! (cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log" >&2
  echo "package.sh: cpack failed (log: $build/cpack.log)" >&2
  exit 1
fi
mkdir -p "$root/dist"
rm -f "$root"/dist/*.deb
cp "$build"/cpack/*.deb "$root/dist/"
ls -1 "$root"/dist/*.deb
