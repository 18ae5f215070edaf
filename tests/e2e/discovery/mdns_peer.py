#!/usr/bin/python3
"""The mDNS side of a LAN host, with python3-zeroconf.

usage:
  mdns_peer.py browse IFADDR SECONDS     browse _https._tcp and _http._tcp,
      resolve each instance and print
      "service <type> <name> port=<p> txt=<hex> addresses=<a,b>"
  mdns_peer.py register IFADDR NAME SECONDS   register NAME._http._tcp.local
      (port 8080) first, then stay for SECONDS
"""
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

TYPES = ["_https._tcp.local.", "_http._tcp.local."]


def browse(ifaddr, seconds):
    zc = Zeroconf(interfaces=[ifaddr], ip_version=IPVersion.V4Only)
    found = []

    class Listener:
        def add_service(self, zc_, type_, name):
            found.append((type_, name))

        def update_service(self, zc_, type_, name):
            pass

        def remove_service(self, zc_, type_, name):
            pass

    browsers = [ServiceBrowser(zc, t, Listener()) for t in TYPES]
    # Both types seen and 2 s given to the answers of other hosts.
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end and (len({t for t, _ in found}) < len(TYPES) or time.monotonic() < start + 2):
        time.sleep(0.1)
    for type_, name in sorted(set(found)):
        info = zc.get_service_info(type_, name, timeout=3000)
        if info is None:
            print(f"service {type_} {name} unresolved")
            continue
        print(f"service {type_} {name} port={info.port} txt={info.text.hex()} "
              f"addresses={','.join(info.parsed_addresses())} server={info.server}")
    for b in browsers:
        b.cancel()
    zc.close()


def register(ifaddr, name, seconds):
    zc = Zeroconf(interfaces=[ifaddr], ip_version=IPVersion.V4Only)
    info = ServiceInfo("_http._tcp.local.", f"{name}._http._tcp.local.", port=8080,
                       addresses=[bytes(int(x) for x in ifaddr.split("."))], server="peer.local.")
    zc.register_service(info)
    print("registered", flush=True)
    time.sleep(seconds)
    zc.unregister_service(info)
    zc.close()


def main():
    if sys.argv[1] == "browse":
        browse(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "register":
        register(sys.argv[2], sys.argv[3], float(sys.argv[4]))


if __name__ == "__main__":
    main()
