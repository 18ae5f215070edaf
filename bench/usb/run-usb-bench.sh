#!/bin/bash
# The USB server benchmark table: baselines (raw TCP, the framing echo, the
# simulated host in-process) and the server runs, in namespaces of its own.
#
#   bench/usb/run-usb-bench.sh [--seconds N] [--smoke] [--only S1,S4] [--rounds N] [--build DIR]
#
# --seconds: each case's time (default 10, at most 30); --smoke: every mode
# once for 1 s, no perf/strace runs; --only: just these run families
# (B0 B1 B2 S1 S2 S3 S4), no perf/strace runs; --rounds: turns of each plain
# and TLS pair behind the cipher-bound ideal lines (3). Needs root (namespaces).
exec /usr/bin/python3 "$(dirname "$0")/usb_bench.py" "$@"
