#!/bin/bash
# Resident size of the whole appliance (in namespaces of its own, with a
# key pair in place): idle, during 20 s of load and 30 s after it. The
# load: 8 USB clients (bench/usb/usbload, loop mode: each writes 64 KiB
# transfers to a loop device of its own and reads them back, checked), 50
# keep-alive web clients (wrk, 25 on the style sheet, 25 on the start
# page) and an snmpbulkwalk loop over the whole tree with the build's
# community (APPLIANCE_SNMP_COMMUNITY, else the binary's CMake cache).
# Each load's figure is printed (MB/s each way, requests/s, walks/s); a
# load that moved nothing makes the run a failure (exit 1, "BENCH
# FAILED"), as its memory figures would not count. A "Targets" section
# closes with idle <= 16 MiB and after - idle <= 2 MiB ("met"/"NOT met").
#
#   bench/appliance/memory.sh [--load S] [--after S] [--settle S]
#                             [--cpu LIST] [--load-cpu LIST] [--smaps]
#
# --cpu pins the appliance, --load-cpu the clients (taskset lists).
# APPLIANCE_BIN: the binary (default build/normal's); usbload and the web
# templates and catalogues (romfs) come from the same build, wherever it
# lies (scripts/build normal appliance usbload romfs_content catalogues).
set -euo pipefail
cd "$(dirname "$0")/../.."
export APPLIANCE_BIN=${APPLIANCE_BIN:-$PWD/build/normal/src/init/appliance}
[ -x "$APPLIANCE_BIN" ] || { echo "no appliance at $APPLIANCE_BIN: scripts/build normal" >&2; exit 2; }
exec /usr/bin/python3 bench/appliance/memory.py "$@"
