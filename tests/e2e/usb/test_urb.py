"""Transfers through the whole server: a take-away or an unplug with
transfers pending, and a client kept alive by its device's reports."""

import time

import pytest

import urbkit
import usbclient as uc

pytestmark = pytest.mark.urb


def _pending(c, slot):
    """A bulk IN, a multi-piece bulk OUT and an interrupt IN that wait on
    their endpoints: their tags."""
    tags = [c.submit_urb(slot, 1, 0x81, uc.TYPE_BULK, in_length=4096),
            c.submit_urb(slot, 1, 0x01, uc.TYPE_BULK, out_data=bytes(200000)),
            c.submit_urb(slot, 1, 0x83, uc.TYPE_INTERRUPT, in_length=8)]
    return tags


@pytest.mark.parametrize("how", ["steal", "unplug"])
def test_take_away_with_pending_transfers(usbsrv, how):
    h = usbsrv()
    slot = urbkit.plug(h, "id=a model=loop")
    for ep in ("0x01", "0x83"):
        assert urbkit.sim(h, "nak id=a ep=%s ms=10000" % ep) == "ok"
    with h.client() as a:
        urbkit.connect(a, slot)
        tags = _pending(a, slot)
        deadline = time.monotonic() + 20
        while h.stats()["transfers"] < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert h.stats()["transfers"] == 3
        if how == "steal":
            with h.client() as b:
                urbkit.connect(b, slot)
                notice = a.next_notice(timeout=10)
                b.release(slot, 1)
        else:
            assert urbkit.sim(h, "unplug id=a").startswith("ok")
            notice = a.next_notice(timeout=10)
        assert notice.code == 17
        for t in tags:
            r = a.wait_urb(t, timeout=5)
            if how == "steal":
                assert (r.status, r.error) == (2, 32), t
            else:
                # Pieces the kernel gave back on the unplug may come first.
                assert (r.status, r.error) == (2, 32) or (
                    r.status == 3 and r.error < 0), (t, r.status, r.error)
    st = h.wait_clients(0)
    assert st["transfers"] == 0, st


def test_reports_keep_a_client_past_heartbeat(usbsrv):
    h = usbsrv(params={"dsv_heartbeat": "2"})
    slot = urbkit.plug(h, "id=k model=hid period=1000")
    with h.client() as c:
        urbkit.connect(c, slot)
        start = time.monotonic()
        reports = 0
        while time.monotonic() - start < 5:
            r = c.interrupt_in(slot, 1, 0x81, 8, timeout=5)
            assert r.ok, (r.status, r.error)
            reports += 1
        assert reports >= 3
        assert not c.closed
        c.release(slot, 1)
