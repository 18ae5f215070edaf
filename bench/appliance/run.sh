#!/bin/bash
# Figures of the whole appliance on the simulated board, in namespaces of
# its own: start to banner, to the first served USB client and to both the
# USB server and the web server answering (cold and warm), the idle main
# thread's CPU share and the system calls per second, SIGTERM to exit,
# memory and threads with 4 USB clients connected.
#
#   bench/appliance/run.sh [--idle SECONDS]     (default 60; root needed)
#
# APPLIANCE_BIN: the binary (default build/normal's).
set -euo pipefail
cd "$(dirname "$0")/../.."
export APPLIANCE_BIN=${APPLIANCE_BIN:-$PWD/build/normal/src/init/appliance}
[ -x "$APPLIANCE_BIN" ] || { echo "no appliance at $APPLIANCE_BIN: scripts/build normal" >&2; exit 2; }
exec /usr/bin/python3 bench/appliance/bench.py "$@"
