#!/bin/sh
# Runs a command with a portmapper of its own: a new network namespace (only loopback, so nothing leaves it and
# port 111 is free) and a new mount namespace with a private /run (rpcbind's socket and lock), rpcbind started
# there and stopped after. Exit 77 (skipped) where namespaces cannot be made (not root).
#   in_portmap_namespace.sh COMMAND [ARG]...
set -eu
if [ "${TAVLO_IN_PORTMAP_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --net --mount true 2>/dev/null; then
    echo "in_portmap_namespace.sh: needs root for network namespaces: skipped" >&2
    exit 77
  fi
  TAVLO_IN_PORTMAP_NS=1 exec unshare --net --mount --propagation private sh "$0" "$@"
fi
mount -t tmpfs tmpfs /run
ip link set lo up
rpcbind=$(command -v rpcbind || echo /usr/sbin/rpcbind)
[ -x "$rpcbind" ] || rpcbind=/sbin/rpcbind
"$rpcbind" -f -w &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
# rpcbind answers once its socket is there.
i=0
while [ ! -S /run/rpcbind.sock ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
status=0
"$@" || status=$?
exit $status
