#!/bin/sh
# Builds the Debian packages (libtavlo1, libtavlo-dev, tavlo-tools, tavlo-scpid, python3-tavlo) into dist/ from
# the normal build in build/ (install prefix /usr there, as a Debian package needs).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$root/build
jobs=$(nproc 2>/dev/null || echo 2)

# CPack's DEB generator finds the Depends with dpkg-shlibdeps, which needs file.
for tool in cpack dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package.sh: $tool is missing (apt-get install cmake dpkg-dev file)" >&2; exit 1; }
done

generator=
[ -f "$build/CMakeCache.txt" ] || generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs"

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
