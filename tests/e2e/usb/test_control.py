"""Control transfers and device control end to end: the project's client
against the server harness, with devices of the simulated host."""

import os
import time

import pytest

import conftest as cf
import usbclient as uc  # noqa: F401
import usbdevs as ud

SLOT = 0
PORT = 3


class Sim:
    """The simulated host's control socket under a harness root."""

    def __init__(self, root):
        self.path = os.path.join(root, "sim", "usb", "ctl")

    def cmd(self, line):
        # Ports are mapped once the server's hot-plug watcher runs, which
        # may be just after the harness is ready.
        deadline = time.monotonic() + 20
        while True:
            answer = self._once(line)
            if "no port mapping" not in answer or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert answer.startswith("ok"), (line, answer)
        return answer

    def _once(self, line):
        return cf.ask(self.path, line)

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
    # The claim ends with the request, just after its reply.
    assert ud.wait_for(lambda: "claimed_0" not in sim.stats())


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


# ---- the owner's requests (through a connect)

TWO_CONFIGS = os.path.join(cf.SOURCE, "tests", "fixtures", "usb", "descriptors",
                           "two_configs.hex")


def plugged(h, sim, words, port=PORT):
    sim.cmd("plug id=d port=%d %s" % (port, words))
    return ud.wait_listed(h, port)


def connected(h, slot, port=PORT):
    c = h.client()
    r = c.connect_device(slot, port, "ctl")
    assert (r.status, r.error) == (0, 0)
    return c


def test_set_interface_keeps_the_bulk_only_setting(usbsrv):
    h = usbsrv()
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=msc")
    with connected(h, slot) as c:
        res = c.control(slot, PORT, 0x01, 11, 1, 0, 0)   # interface 0, UAS
        assert (res.status, res.error) == (5, 53)
        assert sim.stats()["set_interfaces"] == 0
        res = c.control(slot, PORT, 0x01, 11, 0, 0, 0)   # bulk-only
        assert (res.status, res.error) == (0, 0)
        st = sim.stats()
        assert (st["set_interfaces"], st["alt_0"]) == (1, 0)


def test_owner_requests_reach_the_device_others_change_nothing(usbsrv):
    h = usbsrv()
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=loop")
    with connected(h, slot) as c, h.client() as other:
        res = c.control(slot, PORT, 0x02, 1, 0, 0x81, 0)  # CLEAR_FEATURE
        assert (res.status, res.error) == (0, 0)
        assert sim.stats()["ep_resets"] == 1
        before = sim.stats()
        for call in (lambda: other.control(slot, PORT, 0x40, 2, 1, 0, 0),
                     lambda: other.control(slot, PORT, 0x02, 1, 0, 0x81, 0),
                     lambda: other.control(slot, PORT, 0x01, 11, 0, 0, 0),
                     lambda: other.control(slot, PORT, 0xC0, 1, 0, 0, 8)):
            res = call()
            assert (res.status, res.error) == (5, 12)
        for r, want in ((other.claim_interface(slot, PORT, 0), (3, 71)),
                        (other.release_interface(slot, PORT, 0), (5, 12)),
                        (other.clear_halt(slot, PORT, 0x81), (5, 12)),
                        (other.reset_device(slot, PORT), (5, 12)),
                        (other.set_configuration(slot, PORT, 1), (5, 12))):
            assert (r.status, r.error) == want
        assert sim.stats() == before
        res = c.control(slot, PORT, 0x40, 2, 1, 0, 0)    # source mode
        assert (res.status, res.error) == (0, 0)
        assert sim.stats()["ctl_vendor"] == before["ctl_vendor"] + 1


@pytest.mark.parametrize("ids,resets", [("", 0), ("vid=0x0529 pid=0x0001", 1)],
                         ids=["plain", "reset-workaround"])
def test_timed_out_control_request(usbsrv, ids, resets):
    h = usbsrv()
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=loop " + ids)
    sim.cmd("ctltimeout id=d req=0xC003")
    with connected(h, slot) as c:
        res = c.control(slot, PORT, 0xC0, 3, 0, 0, 16)
        assert (res.status, res.error) == (3, 110)
        assert sim.stats()["resets"] == resets


HALT_RESET = [
    # name, plug words, opcode, answer, counters after
    ("clear-halt", "", 12, (0, 0), {"clear_halts": 1, "ep_resets": 0}),
    ("clear-halt-nothing", "vid=0x0A50 pid=0x0101", 12, (0, 0),
     {"clear_halts": 0, "ep_resets": 0}),
    ("clear-halt-resetep", "vid=0x046D pid=0x084B", 12, (0, 0),
     {"clear_halts": 0, "ep_resets": 1}),
    ("reset", "", 13, (0, 0), {"resets": 1, "platform_resets": 0}),
    ("reset-nothing", "vid=0x05AC pid=0x1234", 13, (0, 0),
     {"resets": 0, "platform_resets": 0}),
    ("reset-platform", "vid=0x08FD pid=0x3201", 13, (0, 0),
     {"resets": 0, "platform_resets": 1}),
    ("reset-platform-enotty", "vid=0x08FD pid=0x3201 platformreset=enotty", 13,
     (0, 0), {"resets": 0, "platform_resets": 0}),
]


@pytest.mark.parametrize("name,words,op,answer,counters", HALT_RESET,
                         ids=[c[0] for c in HALT_RESET])
def test_clear_halt_and_reset(usbsrv, name, words, op, answer, counters):
    h = usbsrv()
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=loop " + words)
    with connected(h, slot) as c:
        if op == 12:
            r = c.clear_halt(slot, PORT, 0x81)
        else:
            r = c.reset_device(slot, PORT)
        assert (r.status, r.error) == answer
        st = sim.stats()
        assert {k: st.get(k, 0) for k in counters} == counters


def test_failed_reset_switches_the_port_off_when_asked(usbsrv):
    h = usbsrv()
    assert int(h.ctl("get sw_features").split()[1]) & 0x8000
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=loop")
    sim.cmd("fail id=d op=reset errno=5")
    with connected(h, slot) as c:
        r = c.reset_device(slot, PORT)
        assert (r.status, r.error) == (0, 0)
        # Off now, on again after 100 ticks.
        assert ud.wait_for(lambda: "d:off" in sim.cmd("list"), 2)
        assert ud.wait_for(lambda: "d:bus" in sim.cmd("list"), 5)


def test_failed_reset_is_answered(usbsrv):
    h = usbsrv()
    # The product's features have the power-cycle bit (0x8000): off here.
    features = int(h.ctl("get sw_features").split()[1])
    h.set("sw_features", str(features & ~0x8000))
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=loop")
    sim.cmd("fail id=d op=reset errno=5")
    with connected(h, slot) as c:
        r = c.reset_device(slot, PORT)
        assert (r.status, r.error) == (3, 5)


def test_claim_only_while_nobody_has_the_device_open(usbsrv):
    h = usbsrv()
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=loop")
    with h.client() as c:
        r = c.claim_interface(slot, PORT, 0)
        assert (r.status, r.error) == (0, 0)
        assert ud.wait_for(lambda: "claimed_0" not in sim.stats())
        assert (c.connect_device(slot, PORT, "x").status) == 0
        r = c.claim_interface(slot, PORT, 0)
        assert (r.status, r.error) == (3, 71)
    assert sim.stats()["claims"] == 1


# Set configuration on a device with configurations 1 and 2 (interface 1 of
# configuration 2 has alternate settings 0 and 1). Each step: value, pairs,
# answer. The counters are read after the last step; "reset" says whether
# the owner's housekeeping resets the device afterwards.
CONFIG = [
    ("applies-then-current", "", "", [(2, [(1, 1)], (0, 0)), (2, [(1, 0)], (0, 0))],
     {"set_configs": 1, "config": 2, "claimed_0": 1, "claimed_1": 1, "alt_1": 1},
     False),
    ("unknown-value", "", "", [(3, [], (3, 53))], {"set_configs": 0}, True),
    ("mark-only", "vid=0x126F pid=0x1165", "", [(1, [], (0, 0))],
     {"set_configs": 0}, False),
    ("always-set", "vid=0x0819 pid=0x0101", "",
     [(2, [], (0, 0)), (2, [], (0, 0))], {"set_configs": 4, "config": 2}, False),
    ("reset-first", "vid=0x110A pid=0x1151", "", [(2, [], (0, 0))],
     {"platform_resets": 1, "set_configs": 2, "config": 2}, False),
    ("reset-first-enotty", "vid=0x110A pid=0x1151 platformreset=enotty", "",
     [(2, [], (0, 0))], {"platform_resets": 0, "set_configs": 2, "config": 2},
     False),
    ("zero-by-reset", "vid=0x0D46 pid=0x0001", "", [(0, [], (0, 0))],
     {"platform_resets": 1, "set_configs": 0}, False),
    ("zero-by-reset-enotty", "vid=0x0D46 pid=0x0001 platformreset=enotty", "",
     [(0, [], (0, 0))], {"platform_resets": 0, "set_configs": 0}, True),
    ("zero-by-reset-other-failure", "vid=0x0D46 pid=0x0001",
     "op=platformreset errno=5", [(0, [], (0, 0))],
     {"platform_resets": 0, "set_configs": 0}, True),
    ("zero-plain", "", "", [(0, [], (0, 0))], {"set_configs": 1, "config": 0},
     False),
]


@pytest.mark.parametrize("name,words,fail,steps,counters,reset", CONFIG,
                         ids=[c[0] for c in CONFIG])
def test_set_configuration(usbsrv, name, words, fail, steps, counters, reset):
    h = usbsrv()
    sim = Sim(h.root)
    slot = plugged(h, sim, "model=raw file=%s %s" % (TWO_CONFIGS, words))
    if fail:
        sim.cmd("fail id=d " + fail)
    with connected(h, slot) as c:
        resets = sim.stats()["resets"]
        for value, pairs, answer in steps:
            r = c.set_configuration(slot, PORT, value, pairs)
            assert (r.status, r.error) == answer
        st = sim.stats()
        assert {k: st.get(k, 0) for k in counters} == counters
        _, mask = c.connected_mask()
        if reset:
            # The owner's housekeeping resets the device within about 1 s
            # and it is published again.
            assert ud.wait_for(lambda: sim.stats()["resets"] > resets, 2.5)
            assert ud.wait_for(lambda: not c.connected_mask()[1] & (1 << slot), 1)
        else:
            assert mask & (1 << slot)
            time.sleep(1.2)
            assert sim.stats()["resets"] == resets
