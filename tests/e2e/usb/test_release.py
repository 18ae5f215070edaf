"""Releasing devices: the release request with its reset variants, the end
of a client, devices taken by others (web page, unplug, key expiry)."""

import time

import pytest

import usbclient as uc
import usbdevs as ud


def status(r):
    return (r.status, r.error)


def connected(c, slot):
    _, mask = c.connected_mask()
    return bool(mask & (1 << slot))


# ---- the request's refusals


def test_release_refusals_change_nothing(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client() as owner, h.client() as other:
        assert status(owner.connect_device(slot, 3, "owner")) == (0, 0)
        before = ud.sim_stats(h, "a")
        assert status(other.release(slot, 4)) == (3, 19)
        assert status(other.release(slot, 3)) == (5, 12)
        assert connected(other, slot)
        assert ud.sim_stats(h, "a") == before
        assert ud.owner_param(h, slot).startswith("owner ")
        with pytest.raises(uc.ReplyTimeout):
            owner.next_notice(timeout=0.3)


def test_release_short_payload_is_3_71(usbsrv):
    h = usbsrv()
    with h.client() as c:
        tag = c.send_request(uc.OP_RELEASE, b"\x00", length=1)
        r = c.wait_reply(0x1000 + uc.OP_RELEASE, tag, timeout=15)
        assert status(r) == (3, 71)


# ---- reset variants


@pytest.mark.parametrize("name,plug,params,fail,reply,resets,platform,off", [
    ("platform_reset", {}, {}, None, (0, 0), 0, 1, 0),
    # Every product with USB ports has feature bit 0x8000: a failed
    # platform reset always cycles the port.
    ("enotty_power_cycle", {"platformreset": "enotty"}, {}, None, (0, 0), 0, 0, 100),
    ("quirk_usbfs_reset", {"vid": "0x0908", "pid": "0x0004"}, {}, None, (0, 0), 1, 0, 0),
    ("quirk_no_reset_then_off_400", {"vid": "0x04B4", "pid": "0x1235"}, {}, None,
     (0, 0), 0, 0, 400),
    ("quirk_enodev_ends", {"vid": "0x1139", "pid": "0x8086"}, {},
     "op=platformreset errno=19", (0, 0), 0, 0, 0),
    ("quirk_off_100_after", {"vid": "0x054C", "pid": "0x0CB2"}, {}, None, (0, 0), 0, 1, 100),
])
def test_release_reset_variants(usbsrv, name, plug, params, fail, reply, resets, platform, off):
    p = {"dsv_ppwr_3": "off"}
    p.update(params)
    h = usbsrv(params=p)
    slot = ud.plug(h, "a", 3, **plug)
    with h.client() as c:
        assert status(c.connect_device(slot, 3, "")) == (0, 0)
        before = ud.sim_stats(h, "a")
        if fail:
            assert ud.sim(h, "fail id=a %s count=1" % fail).startswith("ok")
        r = c.release(slot, 3)
        left = ud.power_left(h, 3)
        assert status(r) == reply
        assert not connected(c, slot)
    if off:
        assert off - 30 <= left <= off, left
    else:
        assert left == 0
        after = ud.sim_stats(h, "a")
        assert after["resets"] - before["resets"] == resets
        assert after["platform_resets"] - before["platform_resets"] == platform


@pytest.mark.parametrize("plug,params,off", [
    ({}, {"dsv_poffdura_3": "30"}, 300),
    ({"vid": "0x1B52", "pid": "0x2103"}, {"dsv_poffdura_3": "0"}, 200),
    ({"vid": "0x088E", "pid": "0x5036"}, {"dsv_poffdura_3": "0"}, 300),
    ({}, {"dsv_poffdura_3": "0"}, 0),
])
def test_power_switched_port_rests_after_the_last_client(usbsrv, plug, params, off):
    p = {"dsv_ppwr_3": "on"}
    p.update(params)
    h = usbsrv(params=p)
    slot = ud.plug(h, "a", 3, **plug)
    with h.client() as c:
        assert status(c.connect_device(slot, 3, "")) == (0, 0)
        assert status(c.release(slot, 3)) == (0, 0)
        left = ud.power_left(h, 3)
    if off:
        assert off - 30 <= left <= off, left
    else:
        assert left == 0


# ---- end of a client


def test_client_end_releases_and_publishes_again(usbsrv):
    h = usbsrv(params=ud.MONITOR)
    slot = ud.plug(h, "a", 3)
    with h.client() as c:
        assert status(c.connect_device(slot, 3, "bob")) == (0, 0)
        before = ud.sim_stats(h, "a")
    h.events()
    assert ud.wait_for(lambda: ud.owner_param(h, slot) == "Available")
    assert ud.sim_stats(h, "a")["resets"] == before["resets"] + 1
    with h.client() as c:
        assert not connected(c, slot)
        _, entries = c.device_list()
        assert slot in [e["slot"] for e in entries]
    assert "has been disconnected for user bob" in ud.log_text(h)


# ---- taken by others


def test_web_disconnect_tells_the_owner_and_resets(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client() as c:
        assert status(c.connect_device(slot, 3, "web")) == (0, 0)
        h.events()
        before = ud.sim_stats(h, "a")
        assert h.ctl("disconnect-port 3 1") == "ok"
        n = c.next_notice(timeout=5)
        assert n.code == 19
        assert uc.parse_notice_payload(19, n.payload) == {
            "slot": slot, "port": 3, "kind": 1, "seconds": 0}
        assert ud.wait_for(lambda: not connected(c, slot), timeout=20)
        assert ud.sim_stats(h, "a")["resets"] == before["resets"] + 1
        assert [e["event"] for e in h.events()].count(0x200) == 1
        assert ud.owner_param(h, slot) == "Available"
        _, entries = c.device_list()
        assert slot in [e["slot"] for e in entries]
        # The former owner may connect again.
        assert status(c.connect_device(slot, 3, "web")) == (0, 0)


@pytest.mark.appliance
def test_unplug_of_a_connected_device(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client() as c:
        assert status(c.connect_device(slot, 3, "u")) == (0, 0)
        assert ud.sim(h, "unplug id=a").startswith("ok")
        n = c.next_notice(timeout=5)
        assert (n.code, n.payload) == (17, bytes([slot, 3]))
        if h.probes:
            assert ud.wait_for(lambda: ud.owner_param(h, slot) == "-")
        assert not connected(c, slot)
        assert ud.wait_for(lambda: c.device_list()[1] == [])


def test_unplug_while_the_owner_is_busy(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client() as c:
        assert status(c.connect_device(slot, 3, "busy")) == (0, 0)
        tag = c.new_tag()
        c.send_raw(uc.request_header(uc.OP_KEEPALIVE, tag))
        time.sleep(0.1)
        assert ud.sim(h, "unplug id=a").startswith("ok")
        time.sleep(2.6)
        # The watcher gave up waiting; the record waits for its owner.
        assert ud.owner_param(h, slot) != "-"
        c.send_raw(b"done")
        assert c.wait_reply(0x1010, tag).payload == b"done"
        assert c.next_notice(timeout=5).code == 17
        assert ud.wait_for(lambda: ud.owner_param(h, slot) == "-")
        assert not connected(c, slot)


# ---- key expiry


def test_scheduled_key_warns_then_expires(usbsrv):
    key = "weekly-key"
    h = usbsrv(params={"dsv_accctrl_3": "key", "dsv_pkkey_3": key,
                       "dsv_pkvalid_3": "week",
                       "dsv_pkalive_3": "sMtWTFS:00:17:19:12:31:23"})
    slot = ud.plug(h, "a", 3)
    # A Monday.
    assert h.ctl("clock at=2026-12-14T12:00:00") == "ok"
    with h.client() as c:
        c.hello(salt=3)
        assert status(c.connect_with_key(slot, 3, key, "k")) == (0, 0)
        assert h.ctl("expire-keys at=2026-12-14T17:55:00") == "ok"
        n = c.next_notice(timeout=5)
        assert uc.parse_notice_payload(19, n.payload) == {
            "slot": slot, "port": 3, "kind": 132, "seconds": 300}
        assert h.ctl("expire-keys at=2026-12-14T17:56:00") == "ok"
        with pytest.raises(uc.ReplyTimeout):
            c.next_notice(timeout=0.5)
        assert h.ctl("expire-keys at=2026-12-14T18:00:00") == "ok"
        n = c.next_notice(timeout=5)
        assert uc.parse_notice_payload(19, n.payload) == {
            "slot": slot, "port": 3, "kind": 4, "seconds": 0}
        assert ud.wait_for(lambda: not connected(c, slot), timeout=20)
        # After the end of the window the key proves nothing.
        assert status(c.connect_with_key(slot, 3, key, "k")) == (3, 19)
    ud.no_secret_anywhere(h, h.events(), [key])
