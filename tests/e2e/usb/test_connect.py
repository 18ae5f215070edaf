"""Connecting devices: the order of checks, reconnects, taking a device from
another client and the owner information, through the project's client."""

import socket
import struct
import threading
import time

import pytest

import conftest as cf
import usbclient as uc
import usbdevs as ud

KEY = "secret-port-key"


def status(r):
    return (r.status, r.error)


def events_of(h, code):
    return [e for e in h.events() if e["event"] == code]


# ---- order of checks


@pytest.mark.appliance
def test_short_payload_is_refused(usbsrv):
    h = usbsrv()
    ud.plug(h, "a", 3)
    with h.client() as c:
        tag = c.send_request(uc.OP_CONNECT, bytes([0, 3]) + b"x" * 10, length=12)
        # The rest of the 34 bytes never comes: after the payload limit the
        # request is refused and the connection goes on.
        r = c.wait_reply(0x1000 + uc.OP_CONNECT, tag, timeout=15)
        assert status(r) == (3, 19)
        assert c.hello().status == 3


@pytest.mark.parametrize("name,params,op,expect", [
    ("not_on_port", {}, "wrong_port", (3, 19)),
    ("key_port_opcode_25", {"dsv_accctrl_3": "key", "dsv_pkkey_3": KEY,
                            "dsv_pkvalid_3": "ever"}, 25, (3, 19)),
    ("key_port_sha_proof", {"dsv_accctrl_3": "key", "dsv_pkkey_3": KEY,
                            "dsv_pkvalid_3": "ever"}, 30, (0, 0)),
    ("key_port_wrong_key", {"dsv_accctrl_3": "key", "dsv_pkkey_3": KEY,
                            "dsv_pkvalid_3": "ever"}, "wrong_key", (3, 19)),
    ("ids_listed", {"dsv_accctrl_3": "ids",
                    "dsv_vendprodIDs_3": "abcd:0001 1209:0001"}, 25, (0, 0)),
    ("ids_not_listed", {"dsv_accctrl_3": "ids",
                        "dsv_vendprodIDs_3": "abcd:0001"}, 25, (5, 14)),
    ("other_vlan", {"dsv_2vlan_3": "1"}, 25, (3, 19)),
])
def test_connect_checks(usbsrv, name, params, op, expect):
    h = usbsrv(params=params)
    vlan = "dsv_2vlan_3" in params
    slot = ud.plug(h, "a", 3, host=cf.VLAN_APP_ADDR if vlan else cf.APP_ADDR)
    with h.client() as c:
        c.hello(salt=0x5A5A0042)
        if op == "wrong_port":
            r = c.connect_device(slot, 4, "alice")
        elif op == "wrong_key":
            r = c.connect_with_key(slot, 3, "not-the-key", "alice")
        elif op == 30:
            r = c.connect_with_key(slot, 3, KEY, "alice")
        else:
            r = c.connect_device(slot, 3, "alice")
        assert status(r) == expect
        _, mask = c.connected_mask()
        assert bool(mask & (1 << slot)) == (expect == (0, 0))


def test_port_of_a_vlan_connects_from_that_vlan(usbsrv):
    h = usbsrv(params={"dsv_2vlan_3": "1"})
    slot = ud.plug(h, "a", 3, host=cf.VLAN_APP_ADDR)
    with h.client(host=cf.VLAN_APP_ADDR) as c:
        assert status(c.connect_device(slot, 3, "vlan")) == (0, 0)


def test_tls_only_refuses_plain_and_leaves_the_owner(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client() as plain, h.client(tls=True) as owner:
        assert status(owner.connect_device(slot, 3, "tlsuser")) == (0, 0)
        # The plain client came before the switch to TLS only.
        h.set("dsv_sec", "on")
        assert status(plain.connect_device(slot, 3, "plain")) == (5, 13)
        with pytest.raises(uc.ReplyTimeout):
            owner.next_notice(timeout=0.5)
        _, info = plain.owner(slot, 3)
        assert info["connected"] and info["tls_only"] and info["user"] == "tlsuser "


def test_reconnect_keeps_the_device_without_a_second_event(usbsrv):
    h = usbsrv(params=ud.MONITOR)
    slot = ud.plug(h, "a", 3)
    h.events()
    with h.client() as c:
        assert status(c.connect_device(slot, 3, "alice")) == (0, 0)
        assert status(c.connect_device(slot, 3, "alice")) == (0, 0)
        time.sleep(0.2)
        assert len(events_of(h, 0x100)) == 1
        log = ud.log_text(h)
        assert log.count("has been connected to user alice") == 1
        assert ud.owner_param(h, slot) == "alice (%s)" % cf.PEER_PADDED
        _, mask = c.connected_mask()
        assert mask & (1 << slot)


def test_pre_reset_resets_before_the_open_and_takes_a_second(usbsrv):
    h = usbsrv(params={"dsv_prereset_3": "on"})
    slot = ud.plug(h, "a", 3)
    before = ud.sim_stats(h, "a")
    with h.client() as c:
        start = time.monotonic()
        assert status(c.connect_device(slot, 3, "")) == (0, 0)
        took = time.monotonic() - start
    assert took >= 1.0, took
    after = ud.sim_stats(h, "a")
    assert after["opens"] - before["opens"] == 2
    assert after["resets"] - before["resets"] >= 1


def test_user_name_with_control_bytes_is_cleaned(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client() as c:
        r = c.call(uc.OP_CONNECT, bytes([slot, 3]) + b"ev\r\nil\x7f".ljust(32, b"\0"))
        assert status(r) == (0, 0)
        assert ud.owner_param(h, slot) == "ev??il? (%s)" % cf.PEER_PADDED


def test_user_name_of_32_letters_is_kept_whole(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    name = "abcdefghijklmnopqrstuvwxyzABCDEF"
    with h.client() as c:
        c.send_raw(b"")
        assert status(c.call(uc.OP_CONNECT, bytes([slot, 3]) + name.encode())) == (0, 0)
        assert ud.owner_param(h, slot) == "%s (%s)" % (name, cf.PEER_PADDED)
        _, info = c.owner(slot, 3)
        assert info["user"] == name + " "


# ---- taking a device from another client


def test_second_client_with_a_proof_takes_the_device(usbsrv):
    params = {"dsv_accctrl_3": "key", "dsv_pkkey_3": KEY, "dsv_pkvalid_3": "ever"}
    params.update(ud.MONITOR)
    h = usbsrv(params=params)
    slot = ud.plug(h, "a", 3)
    with h.client() as a, h.client() as b:
        a.hello(salt=1)
        b.hello(salt=2)
        assert status(a.connect_with_key(slot, 3, KEY, "usera")) == (0, 0)
        assert status(b.connect_with_key(slot, 3, KEY, "userb")) == (0, 0)
        n = a.next_notice(timeout=5)
        assert n.code == 17
        assert n.payload == bytes([slot, 3])
        assert ud.wait_for(lambda: ud.owner_param(h, slot).startswith("userb"))
        _, info = a.owner(slot, 3)
        assert info["user"] == "userb "
    log = ud.log_text(h)
    assert "has been disconnected for user usera (%s)" % cf.PEER_PADDED in log
    assert "has been connected to user userb (%s)" % cf.PEER_PADDED in log
    assert log.index("for user usera") < log.index("to user userb")
    ud.no_secret_anywhere(h, h.events(), [KEY])


def test_owner_busy_inside_a_payload_keeps_the_device(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client() as owner, h.client() as thief:
        assert status(owner.connect_device(slot, 3, "owner")) == (0, 0)
        # A keep-alive whose payload comes 3 s late holds the owner's task.
        tag = owner.new_tag()
        owner.send_raw(uc.request_header(uc.OP_KEEPALIVE, tag))
        time.sleep(0.1)
        start = time.monotonic()
        r = thief.connect_device(slot, 3, "thief")
        took = time.monotonic() - start
        assert status(r) == (3, 71)
        assert 1.8 <= took <= 3.5, took
        time.sleep(3.2 - took)
        owner.send_raw(b"late")
        assert owner.wait_reply(0x1010, tag, timeout=5).payload == b"late"
        time.sleep(0.3)
        with pytest.raises(uc.ReplyTimeout):
            owner.next_notice(timeout=0.3)
        _, info = thief.owner(slot, 3)
        assert info["connected"] and info["user"] == "owner "


@pytest.mark.appliance
def test_two_clients_steal_from_each_other_at_once(usbsrv):
    h = usbsrv()
    s1 = ud.plug(h, "a", 3)
    s2 = ud.plug(h, "b", 4)
    with h.client() as a, h.client() as b:
        assert status(a.connect_device(s1, 3, "a")) == (0, 0)
        assert status(b.connect_device(s2, 4, "b")) == (0, 0)
        results = {}

        def steal(c, slot, port, key):
            results[key] = c.connect_device(slot, port, key)

        ta = threading.Thread(target=steal, args=(a, s2, 4, "a"))
        tb = threading.Thread(target=steal, args=(b, s1, 3, "b"))
        start = time.monotonic()
        ta.start()
        tb.start()
        ta.join(10)
        tb.join(10)
        assert not ta.is_alive() and not tb.is_alive()
        assert time.monotonic() - start < 3
        assert status(results["a"]) == (0, 0)
        assert status(results["b"]) == (0, 0)
        assert a.next_notice(5).payload == bytes([s1, 3])
        assert b.next_notice(5).payload == bytes([s2, 4])


# ---- owner information


@pytest.mark.appliance
def test_owner_information_codes_and_records(usbsrv):
    h = usbsrv(params={"dsv_accctrl_4": "ids", "dsv_vendprodIDs_4": "abcd:0001"})
    s3 = ud.plug(h, "a", 3)
    s4 = ud.plug(h, "b", 4)
    with h.client() as c:
        r, info = c.owner(s3, 3)
        assert status(r) == (0, 0) and info["code"] == 0 and info["address"] is None
        assert status(c.connect_device(s3, 3, "alice")) == (0, 0)
        r, info = c.owner(s3, 3)
        assert info["code"] == 1
        assert info["address"] == cf.PEER_ADDR and info["user"] == "alice "
        assert len(r.payload) == 4 + 9 + len("alice ")
        assert status(c.connect_device(s3, 3, "")) == (0, 0)
    with h.client() as c:
        assert status(c.connect_device(s3, 3, "")) == (0, 0)
        r, info = c.owner(s3, 3)
        assert info["user"] == "" and len(r.payload) == 4 + 9
        # Port 4's id list refuses the device: not free, connected or not.
        r, info = c.owner(s4, 4)
        assert info["code"] == 5
        r, _ = c.owner(s4, 5)
        assert status(r) == (3, 19) and r.payload == b""


def test_owner_information_of_an_ipv6_owner(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3)
    with h.client(host=cf.APP_ADDR6) as c:
        assert status(c.connect_device(slot, 3, "six")) == (0, 0)
        r, info = c.owner(slot, 3)
        assert info["address"] == cf.PEER_ADDR6 and info["user"] == "six "
        assert len(r.payload) == 4 + 21 + 4
        assert ud.owner_param(h, slot) == "six (%s)" % cf.PEER_ADDR6


def test_owner_information_code_bits_tls_and_ids(usbsrv):
    h = usbsrv(params={"dsv_sec": "on", "dsv_accctrl_3": "ids",
                       "dsv_vendprodIDs_3": "1209:0001"})
    slot = ud.plug(h, "a", 3)
    with h.client(tls=True) as c:
        _, info = c.owner(slot, 3)
        assert info["code"] == 2
        assert status(c.connect_device(slot, 3, "x")) == (0, 0)
        _, info = c.owner(slot, 3)
        assert info["code"] == 3
        h.set("dsv_vendprodIDs_3", "abcd:0002")
        _, info = c.owner(slot, 3)
        assert info["code"] == 7


def test_owner_information_hides_ports_of_other_vlans(usbsrv):
    h = usbsrv(params={"dsv_2vlan_3": "1"})
    slot = ud.plug(h, "a", 3, host=cf.VLAN_APP_ADDR)
    with h.client(host=cf.VLAN_APP_ADDR) as v:
        assert status(v.connect_device(slot, 3, "vlanuser")) == (0, 0)
        with h.client() as c:
            r, _ = c.owner(slot, 3)
            assert status(r) == (3, 19) and r.payload == b""
            _, mask = c.connected_mask()
            assert mask == 0
        _, mask = v.connected_mask()
        assert mask == 1 << slot


def test_owner_information_short_payload_ends_the_connection(usbsrv):
    h = usbsrv()
    with h.raw(timeout=20) as s:
        s.sendall(uc.request_header(uc.OP_OWNER, 1) + b"\x00")
        s.settimeout(20)
        assert s.recv(1) == b""
