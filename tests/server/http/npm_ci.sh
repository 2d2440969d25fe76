#!/bin/sh
# Installs the web page's npm packages (server/web/package-lock.json) into a folder of the build tree, once
# per lock file. Exit 77 (skipped) when npm is not there.
set -eu
src=$1
dest=$2
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is not installed (Debian package npm): the browser tests are skipped" >&2
  exit 77
fi
mkdir -p "$dest"
if [ -f "$dest/node_modules/.package-lock.json" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
