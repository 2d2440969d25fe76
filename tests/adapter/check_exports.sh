#!/bin/sh
# Usage: check_exports.sh LIBRARY EXPECTED
# Fails unless `nm -D --defined-only LIBRARY` lists exactly the names in the
# file EXPECTED (one a line). The version node of the version script shows
# up as an absolute (A) symbol; it must be KORVAN_1.0 and nothing else.
set -eu
lib=$1
expected=$2
listing=$(nm -D --defined-only "$lib")
found=$(printf '%s\n' "$listing" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
nodes=$(printf '%s\n' "$listing" | awk '$2 == "A" { print $3 }' | sort)
want=$(sort "$expected")
status=0
if [ "$found" != "$want" ]; then
  echo "exports of $lib differ from $expected:"
  printf '%s\n' "$found" > "${TMPDIR:-/tmp}/korvan_exports.$$"
  printf '%s\n' "$want" | diff - "${TMPDIR:-/tmp}/korvan_exports.$$" || true
  rm -f "${TMPDIR:-/tmp}/korvan_exports.$$"
  status=1
fi
if [ -n "$nodes" ] && [ "$nodes" != "KORVAN_1.0" ]; then
  echo "unexpected absolute symbols in $lib: $nodes"
  status=1
fi
[ "$status" = 0 ] && echo "$lib: exactly the $(printf '%s\n' "$want" | wc -l) expected exports"
exit $status
