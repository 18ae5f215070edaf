#!/usr/bin/python3
"""A small SLPv1 client: sends one service request for the appliance's
service type on each path given and prints, per path, the number of
replies and each reply's fields.

usage: slp_client.py IFACE PATH... [--predicate TEXT] [--wait SECONDS]
PATH: "v4group" (224.0.1.22), "v6group" ([ff05::116] on IFACE) or an
address for a unicast request. Output lines:
  <path> replies=<n>
  <path> reply xid=<x> lang=<l> error=<e> lifetime=<t> url=<url>
"""
import argparse
import random
import select
import socket
import struct
import time

SERVICE = "service:x-vyrps://"


def request(xid, predicate):
    pred = predicate.encode()
    body = struct.pack(">H", 0) + struct.pack(">H", len(pred)) + pred
    head = struct.pack(">BBHBBHHH", 1, 1, 12 + len(body), 0, 0, 0x656E, 3, xid)
    return head + body


def parse(data):
    if len(data) < 20:
        return None
    version, function, length, flags, dialect, lang, enc, xid, error, count, lifetime, url_len = struct.unpack(
        ">BBHBBHHHHHHH", data[:20])
    return {
        "version": version, "function": function, "length": length, "xid": xid,
        "lang": struct.pack(">H", lang).decode(errors="replace"), "error": error, "count": count,
        "lifetime": lifetime, "url": data[20:20 + url_len].decode(errors="replace"), "size": len(data),
    }


def ask(path, iface, predicate, wait):
    xid = random.randint(1, 0xFFFF)
    if path == "v6group" or ":" in path:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        index = socket.if_nametoindex(iface)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
        dest = ("ff05::116" if path == "v6group" else path, 427, 0, index if path == "v6group" else 0)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dest = ("224.0.1.22" if path == "v4group" else path, 427)
    s.sendto(request(xid, predicate), dest)
    replies = []
    end = time.monotonic() + wait
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            break
        data, _ = s.recvfrom(4096)
        replies.append(parse(data))
    s.close()
    print(f"{path} replies={len(replies)}")
    for r in replies:
        if r is None:
            print(f"{path} reply malformed")
            continue
        ok = r["xid"] == xid and r["function"] == 2 and r["length"] == r["size"]
        print(f"{path} reply xid={'ok' if ok else 'bad'} lang={r['lang']} error={r['error']} "
              f"lifetime={r['lifetime']} url={r['url']}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("iface")
    p.add_argument("paths", nargs="+")
    p.add_argument("--predicate", default=SERVICE)
    p.add_argument("--wait", type=float, default=1.0)
    a = p.parse_args()
    for path in a.paths:
        ask(path, a.iface, a.predicate, a.wait)


if __name__ == "__main__":
    main()
