#!/usr/bin/python3
"""One SNTP question (version 1, as the appliance asks) to ADDRESS:123.

Prints "leap L version V mode M stratum S seconds UNIX" and exits 0 when a
synchronised server answered (leap indicator not 3, stratum 1..15) within
the timeout (seconds, default 2); else exits 1.

usage: sntp_query.py ADDRESS [TIMEOUT]
"""
import socket
import struct
import sys

address = sys.argv[1]
timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(timeout)
s.sendto(bytes([0x0B, 0, 4, 0]) + bytes(44), (address, 123))
try:
    data, _ = s.recvfrom(512)
except socket.timeout:
    print("no answer")
    sys.exit(1)
if len(data) < 48:
    print("short answer of %d bytes" % len(data))
    sys.exit(1)
leap, version, mode = data[0] >> 6, (data[0] >> 3) & 7, data[0] & 7
stratum = data[1]
seconds = (struct.unpack("!I", data[40:44])[0] - 2208988800) % 2**32
print("leap %d version %d mode %d stratum %d seconds %d" % (leap, version, mode, stratum, seconds))
sys.exit(0 if leap != 3 and 1 <= stratum <= 15 else 1)
