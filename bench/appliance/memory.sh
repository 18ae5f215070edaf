#!/bin/bash
# Resident size of the whole appliance (in namespaces of its own, with a
# key pair in place): idle, during 20 s of 50 web clients (25 on the style
# sheet, 25 on the login page, keep-alive), 8 USB clients holding devices
# and an SNMP walk loop, and 30 s after that load. A "Targets" section
# closes with idle <= 16 MiB and after - idle <= 2 MiB (never a pass or
# fail).
#
#   bench/appliance/memory.sh [--load S] [--after S] [--settle S] [--cpu LIST]
#
# APPLIANCE_BIN: the binary (default build/normal's); --cpu pins it.
set -euo pipefail
cd "$(dirname "$0")/../.."
export APPLIANCE_BIN=${APPLIANCE_BIN:-$PWD/build/normal/src/init/appliance}
[ -x "$APPLIANCE_BIN" ] || { echo "no appliance at $APPLIANCE_BIN: scripts/build normal" >&2; exit 2; }
exec /usr/bin/python3 bench/appliance/memory.py "$@"
