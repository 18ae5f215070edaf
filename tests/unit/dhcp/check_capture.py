#!/usr/bin/python3
"""Reads a tcpdump capture of the peer end and prints one line per DHCP
frame sent to port 67, as a receiver sees it:

    <time> ip=<src>><dst> sport=<n> iplen=<n> ipsum=<ok|bad> udpsum=<ok|bad> type=<n> opts=<codes,...>

Both checksums are recomputed by scapy from the captured bytes.
"""
import sys

from scapy.all import IP, UDP, rdpcap
from scapy.layers.dhcp import BOOTP


def option_codes(payload):
    raw = bytes(payload)[240:]
    codes, i = [], 0
    while i < len(raw):
        c = raw[i]
        if c == 0:
            i += 1
            continue
        codes.append(c)
        if c == 255 or i + 1 >= len(raw):
            break
        i += 2 + raw[i + 1]
    return codes


def message_type(payload):
    raw = bytes(payload)[240:]
    i = 0
    while i + 1 < len(raw) and raw[i] != 255:
        if raw[i] == 0:
            i += 1
            continue
        if raw[i] == 53 and raw[i + 1] == 1 and i + 2 < len(raw):
            return raw[i + 2]
        i += 2 + raw[i + 1]
    return 0


for p in rdpcap(sys.argv[1]):
    if IP not in p or UDP not in p or p[UDP].dport != 67:
        continue
    ip = p[IP]
    sent_ip, sent_udp = ip.chksum, p[UDP].chksum
    again = IP(bytes(ip))
    del again.chksum
    del again[UDP].chksum
    again = IP(bytes(again))
    print("%.3f ip=%s>%s sport=%d iplen=%d ipsum=%s udpsum=%s type=%d opts=%s" % (
        float(p.time), ip.src, ip.dst, p[UDP].sport, ip.len,
        "ok" if again.chksum == sent_ip else "bad",
        "ok" if again[UDP].chksum == sent_udp else "bad",
        message_type(p[UDP].payload), ",".join(str(c) for c in option_codes(p[UDP].payload))))
