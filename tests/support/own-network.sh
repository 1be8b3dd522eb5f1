#!/usr/bin/env bash
# Runs a test program in a network and IPC namespace of its own, with the
# loopback interface up and a private TMPDIR (removed afterwards):
#   own-network.sh PROGRAM [ARGS...]
# The fixed ports of the end-to-end tests (the updater's compiled-in 8080,
# the client port 10102) and System V IPC are then the program's alone, so
# ctest may run such programs side by side instead of one at a time. The
# file system stays shared: each test keeps its files (the update folder,
# the lock beside its bundle, HOME) in temporary folders of its own. X
# clients reach the display through its socket file in /tmp/.X11-unix.
# CMake uses this wrapper only when a probe at configure time showed that
# unshare works here (root, or a user allowed to create these namespaces);
# the program's exit status (the skip code too) is passed on.
set -uo pipefail
exec unshare --net --ipc bash -c '
  ip link set lo up || exit 1
  t=$(mktemp -d "${TMPDIR:-/tmp}/tarnfold-own-XXXXXX") || exit 1
  chmod 755 "$t"
  TMPDIR="$t" "$@"
  status=$?
  rm -rf "$t"
  exit $status' own-network "$@"
