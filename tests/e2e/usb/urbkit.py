"""Devices for the transfer tests: plug a simulated device on a port of the
harness and connect it with the project's client."""

import hashlib
import time

import conftest as cf
import usbclient as uc



sim = cf.sim


def plug(h, args, port=1, timeout=30):
    """Plugs a device on port and waits until the list shows it: its slot."""
    answer = sim(h, "plug %s port=%d" % (args, port))
    assert answer.startswith("ok"), answer
    deadline = time.monotonic() + timeout
    with h.client() as c:
        while time.monotonic() < deadline:
            _, entries = c.device_list()
            for e in entries:
                if e["port"] == port:
                    return e["slot"]
            time.sleep(0.05)
    raise AssertionError("port %d never listed a device" % port)


def connect(c, slot, port=1):
    r = c.connect_device(slot, port, "urb-test")
    assert r.status == 0 and r.error == 0, r
    return slot


def sha(data):
    return hashlib.sha256(data).hexdigest()


def loopback_64mib(c, slot, port=1, seed=7):
    """64 MiB out and back in 1 MiB steps: (digest out, digest in, MB/s)."""
    rnd = __import__("random").Random(seed)
    out, back = hashlib.sha256(), hashlib.sha256()
    start = time.monotonic()
    for _ in range(64):
        data = rnd.randbytes(1 << 20)
        out.update(data)
        r = c.bulk_out(slot, port, 0x01, data)
        assert r.ok, (r.status, r.error)
        r = c.bulk_in(slot, port, 0x81, 1 << 20)
        assert r.ok, (r.status, r.error)
        back.update(r.data)
    took = time.monotonic() - start
    return out.hexdigest(), back.hexdigest(), 2 * 64 * 1.048576 / took
