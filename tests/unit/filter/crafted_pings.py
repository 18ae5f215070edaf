"""Echo requests and look-alikes that must not give the appliance an address,
then one that must: sent in this order from the peer end of the veth.

usage: crafted_pings.py <interface> <appliance MAC> <accepted address>
"""
import sys

from scapy.all import ICMP, IP, IPOption, Ether, Raw, conf, sendp

conf.verb = 0
iface, mac, accepted = sys.argv[1], sys.argv[2], sys.argv[3]
src = "198.18.0.1"
payload = Raw(b"x" * 56)


def to(dst, frame_dst=mac, **icmp):
    return Ether(dst=frame_dst) / IP(src=src, dst=dst) / ICMP(**icmp) / payload


ignored = [
    to("224.0.0.1"),
    to("239.1.2.3"),
    to("255.255.255.255"),
    to("169.254.9.9"),
    to("0.0.0.0"),
    to("127.0.0.1"),
    to("240.0.0.1"),
    to("198.19.1.0"),            # network and broadcast address of the
    to("198.19.1.255"),          # class C subnet the address would get
    to("198.19.1.1", type=0),    # echo reply
    to("198.19.1.2", type=13),   # timestamp request
    # IHL 6: the option byte 8 sits where a 20-byte header's ICMP type would.
    Ether(dst=mac) / IP(src=src, dst="198.19.1.3", options=[IPOption(b"\x08\x00\x00\x00")]) / ICMP(type=0) / payload,
    to("198.19.1.4", frame_dst="02:00:00:00:00:99"),   # a frame for another host
]
for frame in ignored:
    sendp(frame, iface=iface)
sendp(to(accepted), iface=iface)
