#!/usr/bin/python3
"""Scripted DHCP server for the client's tests: the replies dnsmasq does not
give on demand (short and infinite leases, odd timers, NAK in RENEWING,
malformed options, foreign replies, silence, addresses and values no host
can use).

Listens on port 67 of the peer end (bound to the device), reads each request
with scapy and logs one line per request to --log:

    <arrival, s since the epoch> <TYPE> src=<ip>:<port> dst=<ip> ciaddr=<ip> req=<ip> sid=<ip> len=<n> flags=<hex> reply=<TYPE|-> yiaddr=<ip|-> sent=<s|->

Each --round describes the replies of one discovery: the n-th DISCOVER and
the requests that follow it (those before the first DISCOVER too) take the
n-th --round; past the last one, the defaults. A round is a comma-separated
list of key=value: offer=<yiaddr of the OFFER>, ack=<yiaddr of the ACK to a
request without ciaddr, default: offer>, renew=<yiaddr of the ACK to a
renewal or rebinding (ciaddr set), default: ack>, mask=, router=,
dns=<a>+<b>, ntp=, smtp=, pop3= (options 42, 69, 70), lease=<seconds,
"none" for no option 51, "empty" for one of length 0>, sid=none (no option
54), bootp (replies without option 53, 54 and 51, as a BOOTP server sends
them) and silent (no reply). --server sets the server's own address
(siaddr, option 54; default 198.18.0.1), e.g. a rogue server on a second
address of the link beside dnsmasq.

Replies go to 255.255.255.255:68 on the device. Runs until SIGTERM.
"""
import argparse
import signal
import socket
import struct
import sys
import time

TYPES = {1: "DISCOVER", 2: "OFFER", 3: "REQUEST", 4: "DECLINE", 5: "ACK", 6: "NAK", 7: "RELEASE", 8: "INFORM"}
SERVER = "198.18.0.1"
IP_PKTINFO = 8  # <linux/in.h>; not in every Python
SO_TIMESTAMPNS = 35
COOKIE = bytes([99, 130, 83, 99])


def ip(text):
    return socket.inet_aton(text)


def opt(code, data):
    return bytes([code, len(data)]) + data


def options_of(pkt):
    out = {}
    from scapy.layers.dhcp import DHCP
    if DHCP in pkt:
        for o in pkt[DHCP].options:
            if isinstance(o, tuple) and o[0] not in out:
                out[o[0]] = o[1]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dev", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--addr", default="198.18.0.120")
    ap.add_argument("--lease", type=int, default=3600)
    ap.add_argument("--t1", type=int)
    ap.add_argument("--t2", type=int)
    ap.add_argument("--ack-first", type=int, default=-1, help="answer only the first N requests")
    ap.add_argument("--nak-after", type=float, default=-1.0,
                    help="seconds after the first ACK from which requests get NAK and discovers nothing")
    ap.add_argument("--nak-all", action="store_true", help="NAK every request, ignore discovers")
    ap.add_argument("--foreign", action="store_true", help="offers that fail the client's test")
    ap.add_argument("--odd", action="store_true", help="one name server, bad host name, truncated end")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--first-ack-delay", type=float, default=0.0, help="seconds the first ACK is held back")
    ap.add_argument("--round", action="append", default=[], help="replies of one discovery, see above")
    ap.add_argument("--server", default=SERVER, help="the server's own address")
    a = ap.parse_args()
    rounds = []
    for text in a.round:
        r = {}
        for item in text.split(","):
            key, _, value = item.partition("=")
            r[key] = value if value else True
        rounds.append(r)

    log = open(a.log, "a", buffering=1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, a.dev.encode())
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("0.0.0.0", 67))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # Ready once scapy is loaded (a second or more on a busy machine): the
    # first DISCOVER is answered as fast as the later ones.
    from scapy.layers.dhcp import BOOTP
    log.write("%.3f READY\n" % time.time())
    print("READY", flush=True)

    requests = 0
    discovers = 0
    first_ack = None

    def current():
        i = max(discovers - 1, 0)
        return rounds[i] if i < len(rounds) else {}

    def yiaddr_of(req, mtype):
        r = current()
        if mtype == 6:
            return "0.0.0.0"
        if mtype == 2:
            return r.get("offer", a.addr)
        ack = r.get("ack", r.get("offer", a.addr))
        return r.get("renew", ack) if req.ciaddr != "0.0.0.0" else ack

    def common(mtype):
        r = current()
        bootp = "bootp" in r
        o = b"" if bootp else opt(53, bytes([mtype]))
        if not bootp and r.get("sid") != "none":
            o += opt(54, ip(a.server))
        if mtype == 6:
            return o
        lease = r.get("lease", str(a.lease))
        if bootp or lease == "none":
            pass
        elif lease == "empty":
            o += opt(51, b"")
        else:
            o += opt(51, struct.pack("!I", int(lease) & 0xFFFFFFFF))
        if a.t1 is not None:
            o += opt(58, struct.pack("!I", a.t1))
        if a.t2 is not None:
            o += opt(59, struct.pack("!I", a.t2))
        o += opt(1, ip(r.get("mask", "255.255.255.0"))) + opt(3, ip(r.get("router", a.server)))
        if a.odd:
            o += opt(6, ip("198.18.0.53")) + opt(12, b"bad\nname") + opt(15, b"odd.test")
            o += bytes([70, 4, 198, 18])  # cut short, no end mark
            return o
        dns = r.get("dns", "198.18.0.53+198.18.0.54").split("+")
        o += opt(6, b"".join(ip(d) for d in dns)) + opt(15, b"script.test")
        o += opt(42, ip(r.get("ntp", "198.18.0.123"))) + opt(69, ip(r.get("smtp", "198.18.0.25")))
        o += opt(70, ip(r.get("pop3", "198.18.0.110")))
        return o + b"\xff"

    def build(req, mtype, op=2, xid=None, chaddr=None, cookie=COOKIE):
        yiaddr = ip(yiaddr_of(req, mtype))
        head = struct.pack("!BBBB", op, 1, 6, 0)
        head += struct.pack("!I", req.xid if xid is None else xid)
        head += struct.pack("!HH", 0, 0x8000)
        head += bytes(4) + yiaddr + ip(a.server) + bytes(4)
        ch = req.chaddr[:16] if chaddr is None else chaddr
        head += ch + bytes(16 - len(ch)) + bytes(64 + 128)
        return head + cookie + common(mtype)

    def send(data):
        s.sendto(data, ("255.255.255.255", 68))

    while True:
        data, anc, _, src = s.recvmsg(2048, 128)
        now = time.monotonic()
        dst = "?"
        arrived = time.time()
        for level, kind, blob in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                dst = socket.inet_ntoa(blob[8:12])
            elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", blob[:16])
                arrived = sec + nsec / 1e9
        pkt = BOOTP(data)
        o = options_of(pkt)
        mtype = o.get("message-type", 0)
        reply = None
        sent = None
        if mtype == 1:
            discovers += 1
        if a.silent or "silent" in current():
            pass
        elif mtype == 1:
            if a.foreign:
                for variant in ("xid", "mac", "cookie", "op"):
                    send(build(pkt, 2,
                               xid=(pkt.xid ^ 1) if variant == "xid" else None,
                               chaddr=b"\x02\x99\x99\x99\x99\x99" if variant == "mac" else None,
                               cookie=bytes([99, 130, 83, 98]) if variant == "cookie" else COOKIE,
                               op=1 if variant == "op" else 2))
                reply = "FOREIGN"
            elif a.nak_all or (a.nak_after >= 0 and first_ack is not None and now - first_ack > a.nak_after):
                reply = None
            else:
                reply = 2
        elif mtype == 3:
            requests += 1
            if a.nak_all or (a.nak_after >= 0 and first_ack is not None and now - first_ack > a.nak_after):
                reply = 6
            elif a.ack_first < 0 or requests <= a.ack_first:
                reply = 5
        if isinstance(reply, int):
            if reply == 5 and first_ack is None and a.first_ack_delay > 0:
                time.sleep(a.first_ack_delay)
            send(build(pkt, reply))
            sent = time.time()
            if reply == 5 and first_ack is None:
                first_ack = now
        log.write("%.3f %s src=%s:%d dst=%s ciaddr=%s req=%s sid=%s len=%d flags=%04x reply=%s yiaddr=%s sent=%s\n" % (
            arrived, TYPES.get(mtype, str(mtype)), src[0], src[1], dst, pkt.ciaddr,
            o.get("requested_addr", "-"), o.get("server_id", "-"), len(data), int(pkt.flags),
            TYPES.get(reply, reply) if reply is not None else "-",
            yiaddr_of(pkt, reply) if isinstance(reply, int) else "-",
            "%.3f" % sent if sent is not None else "-"))


if __name__ == "__main__":
    main()
