"""Control transfers and device control end to end: the project's client
against the server harness, with devices of the simulated host."""

import os
import socket
import time

import pytest

import conftest as cf
import usbclient as uc

SLOT = 0
PORT = 3


class Sim:
    """The simulated host's control socket under a harness root."""

    def __init__(self, root):
        self.path = os.path.join(root, "sim", "usb", "ctl")

    def cmd(self, line):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(self.path)
        s.sendall(line.encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        s.close()
        answer = buf.decode().strip()
        assert answer.startswith("ok"), (line, answer)
        return answer

    def stats(self, dev_id="d"):
        words = self.cmd("stats id=" + dev_id).split()[1:]
        return {k: int(v) for k, v in (w.split("=") for w in words)}


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def published(h, slot=SLOT, port=PORT, host=cf.APP_ADDR, tls=False,
              timeout=10):
    """Waits until the device answers a cached GET_DESCRIPTOR."""
    deadline = time.monotonic() + timeout
    with h.client(host=host, tls=tls) as c:
        while True:
            res = c.get_descriptor(slot, port, 1, 0, 18)
            if res.status == 0 or time.monotonic() > deadline:
                return res
            time.sleep(0.05)


def start(usbsrv, params=None, words="model=loop"):
    h = usbsrv(params=params)
    sim = Sim(h.root)
    sim.cmd("plug id=d port=%d %s" % (PORT, words))
    return h, sim


def test_cached_descriptors_without_device_access(usbsrv):
    h, sim = start(usbsrv, words="model=loop vid=0x1234 pid=0x5678")
    assert published(h).status == 0
    before = sim.stats()["ctl_standard"]
    with h.client() as c:
        res = c.get_descriptor(SLOT, PORT, 1, 0, 8)
        assert (res.status, res.error) == (0, 0)
        assert res.data[:2] == b"\x12\x01" and len(res.data) == 8
        res = c.get_descriptor(SLOT, PORT, 1, 0, 255)
        assert len(res.data) == 18
        assert res.data[8:12] == bytes.fromhex("34127856")  # USB byte order
        res = c.get_descriptor(SLOT, PORT, 2, 0, 4096)
        assert res.status == 0
        assert len(res.data) == int.from_bytes(res.data[2:4], "little")
        res = c.get_descriptor(SLOT, PORT, 2, 1, 255)
        assert (res.status, res.error) == (3, 53)
    assert sim.stats()["ctl_standard"] == before


def test_strings_cached_fetched_or_refused(usbsrv):
    h, sim = start(usbsrv, words="model=loop product=Widget")
    assert published(h).status == 0
    with h.client() as c:
        res = c.get_descriptor(SLOT, PORT, 3, 0xEE, 255, 0x0409)
        assert (res.status, res.error) == (5, 3)
        res = c.get_descriptor(SLOT, PORT, 3, 9, 255, 0x0409)
        assert (res.status, res.data) == (0, b"\x02\x03")
        before = sim.stats()["ctl_standard"]
        res = c.get_descriptor(SLOT, PORT, 3, 2, 255, 0x0407)
        assert res.status == 0 and res.data[2:].decode("utf-16-le") == "Widget"
        assert sim.stats()["ctl_standard"] == before + 1
        res = c.get_descriptor(SLOT, PORT, 3, 2, 255, 0x0407)
        assert res.status == 0
        assert sim.stats()["ctl_standard"] == before + 1


ACCESS = [
    # name, parameters of port 3, client (address, TLS), vendor IN, claim
    ("open", {}, (cf.APP_ADDR, False), (0, 0), (0, 0)),
    ("key", {"dsv_accctrl_3": "key"}, (cf.APP_ADDR, False), (5, 12), (3, 19)),
    ("keyids", {"dsv_accctrl_3": "keyids", "dsv_vendprodIDs_3": "1209:0001"},
     (cf.APP_ADDR, False), (5, 12), (3, 19)),
    ("ids-listed", {"dsv_accctrl_3": "ids", "dsv_vendprodIDs_3": "1209:0001"},
     (cf.APP_ADDR, False), (0, 0), (0, 0)),
    ("ids-other", {"dsv_accctrl_3": "ids", "dsv_vendprodIDs_3": "1209:0002"},
     (cf.APP_ADDR, False), (5, 12), (3, 19)),
    # Plain clients find no listener then; the rule lets TLS clients in.
    ("tls-only", {"dsv_sec": "on"}, (cf.APP_ADDR, True), (0, 0), (0, 0)),
    ("other-vlan", {"dsv_2vlan_3": "1"}, (cf.APP_ADDR, False), (3, 19), (3, 19)),
    ("same-vlan", {"dsv_2vlan_3": "1"}, (cf.VLAN_APP_ADDR, False), (0, 0), (0, 0)),
]


@pytest.mark.parametrize("name,params,host,vendor,claim", ACCESS,
                         ids=[a[0] for a in ACCESS])
def test_non_owner_reaches_a_device_only_where_the_port_lets_it(
        usbsrv, name, params, host, vendor, claim):
    h, sim = start(usbsrv, params=params,
                   words="model=loop vid=0x1209 pid=0x0001")
    host, tls = host
    vlan = params.get("dsv_2vlan_3") is not None
    # Published, as a client that can see the port finds.
    assert published(h, host=cf.VLAN_APP_ADDR if vlan else cf.APP_ADDR,
                     tls=tls).status == 0
    opens = sim.stats()["opens"]
    with h.client(host=host, tls=tls) as c:
        res = c.control(SLOT, PORT, 0xC0, 1, 0, 0, 8)
        assert (res.status, res.error) == vendor
        if vendor == (0, 0):
            assert res.data == b"SIMLOOP\0"
        r = c.claim_interface(SLOT, PORT, 0)
        assert (r.status, r.error) == claim
    st = sim.stats()
    touched = vendor == (0, 0)
    assert st["opens"] == opens + (2 if touched else 0)
    assert st["claims"] == (1 if touched else 0)
    assert "claimed_0" not in st


def test_sizes_are_bounded_and_the_stream_stays_in_step(usbsrv):
    h, sim = start(usbsrv)
    assert published(h).status == 0
    with h.client() as c:
        res = c.get_descriptor(SLOT, PORT, 1, 0, 18)
        assert res.status == 0
        rss = rss_kib(h.proc.pid)
        for _ in range(4):
            res = c.control(SLOT, PORT, 0x80, 6, 0x100, 0, 18,
                            in_length=0xFFFFFFFF)
            assert (res.status, len(res.data)) == (0, 18)
        assert rss_kib(h.proc.pid) - rss < 1024
        res = c.control(SLOT, PORT, 0x80, 6, 0x100, 0, 8,
                        data=b"\xa5" * ((1 << 20) - 8), in_length=8)
        assert (res.status, len(res.data)) == (0, 8)
        r, _ = c.server_info()
        assert r.status == 0
