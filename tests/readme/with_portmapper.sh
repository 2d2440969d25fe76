#!/bin/sh
# Runs a command with a portmapper of its own in a network namespace where namespaces can be made (root), else
# as it is (it then leaves out what needs a portmapper and says so).
#   with_portmapper.sh COMMAND [ARG]...
here=$(dirname "$0")
status=0
sh "$here/../server/vxi11/in_portmap_namespace.sh" "$@" || status=$?
[ "$status" = 77 ] || exit "$status"
exec "$@"
