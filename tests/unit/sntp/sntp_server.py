#!/usr/bin/python3
"""A scripted SNTP server for the time task's tests.

Listens on ADDRESS:123. Every query is logged on standard output as
"query <CLOCK_MONOTONIC ms> <length> <first four bytes, hex> <device>" and
answered by the next step of the plan; the last step repeats. A step is
"-" (silence) or replies separated by ",", each "via/length/first/stratum/
transmit": via "main" (ADDRESS:123), "port" (ADDRESS:1123) or "second"
(SECOND:123); first byte and stratum as numbers; transmit the seconds word
at offset 40. Runs until SIGTERM.

usage: sntp_server.py ADDRESS SECOND|- STEP...
"""
import select
import signal
import socket
import struct
import sys
import time

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

address, second, plan = sys.argv[1], sys.argv[2], sys.argv[3:] or ["-"]


def bound(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    return s


main = bound(address, 123)
main.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
senders = {"main": main, "port": bound(address, 1123)}
if second != "-":
    senders["second"] = bound(second, 123)


def reply(spec):
    via, length, first, stratum, transmit = spec.split("/")
    data = bytearray(max(int(length), 48))
    data[0] = int(first, 0)
    data[1] = int(stratum, 0)
    data[40:44] = struct.pack("!I", int(transmit, 0))
    return via, bytes(data[: int(length)])


signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
step = 0
print("sntp ready", flush=True)
while True:
    select.select([main], [], [])
    data, anc, _, peer = main.recvmsg(512, socket.CMSG_SPACE(12))
    device = "?"
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 4:
            device = socket.if_indextoname(struct.unpack("i", value[:4])[0])
    print("query %d %d %s %s" % (int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000),
                                 len(data), data[:4].hex(), device), flush=True)
    spec = plan[min(step, len(plan) - 1)]
    step += 1
    if spec == "-":
        continue
    for r in spec.split(","):
        via, out = reply(r)
        senders[via].sendto(out, peer)
