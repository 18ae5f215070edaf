"""The device list with access keys, through the project's client and its
own DES and SHA-1 proofs."""

import struct
import time

import pytest

import conftest as cf
import usbclient as uc
import usbdevs as ud

KEY = "portkey3"
SECOND = "second-key"
KEYED = {"dsv_accctrl_4": "key", "dsv_pkkey_4": KEY, "dsv_pkvalid_4": "ever"}


def access_by_port(entries):
    return {e["port"]: e["access"] for e in entries}


def two_devices(h):
    ud.plug(h, "a", 3)
    ud.plug(h, "b", 4)


@pytest.mark.parametrize("form", ["des", "sha1"])
@pytest.mark.parametrize("salt", [0, 62, 63, 0x12345678])
def test_access_by_proof(usbsrv, form, salt):
    h = usbsrv(params=KEYED)
    two_devices(h)
    with h.client() as c:
        c.hello(salt=salt)
        _, entries = c.device_list()
        assert access_by_port(entries) == {3: 0, 4: 1}
        _, entries = c.device_list(keys={4: KEY}, form=form)
        assert access_by_port(entries) == {3: 0, 4: 2}
        _, entries = c.device_list(keys={4: "P" + KEY[1:]}, form=form)
        assert access_by_port(entries) == {3: 0, 4: 1}
        # The DES form sees 8 key characters only.
        _, entries = c.device_list(keys={4: KEY + "x"}, form=form)
        assert access_by_port(entries) == {3: 0, 4: 2 if form == "des" else 1}
    ud.no_secret_anywhere(h, h.events(), [KEY])


def test_salt_characters_of_the_edge_values():
    assert uc.des_salt(0) == "AA"
    assert uc.des_salt(62)[0] == "+"
    assert uc.des_salt(63)[0] == "/"


@pytest.mark.appliance
def test_hidden_when_no_proof_matched(usbsrv):
    params = dict(KEYED, dsv_hide="on")
    h = usbsrv(params=params)
    ud.plug(h, "a", 3)
    sim_answer = ud.sim(h, "plug id=b model=loop port=4")
    assert sim_answer.startswith("ok")
    with h.client() as c:
        c.hello(salt=9)
        assert ud.wait_for(lambda: 4 in access_by_port(
            c.device_list(keys={4: KEY})[1]))
        _, entries = c.device_list()
        assert access_by_port(entries) == {3: 0}


def test_second_key_slot_of_port_3_on_four_ports(usbsrv):
    # Model 307 has four ports: port 3's keys are slots 3 and 7.
    h = usbsrv(307, {"dsv_accctrl_3": "key", "dsv_pkkey_3": "first",
                     "dsv_pkvalid_3": "ever", "dsv_pkkey_7": SECOND,
                     "dsv_pkvalid_7": "ever"})
    ud.plug(h, "a", 3)
    with h.client() as c:
        c.hello(salt=77)
        for form in ("des", "sha1"):
            raw = uc.proof_list(form, [(3, SECOND, 77)])
            _, entries = c.device_list(raw_proofs=raw)
            assert access_by_port(entries) == {3: 2}, form


def test_key_of_an_empty_slot_matches_nothing(usbsrv):
    h = usbsrv(params={"dsv_accctrl_4": "key", "dsv_pkvalid_4": "ever"})
    two_devices(h)
    with h.client() as c:
        _, entries = c.device_list(keys={4: ""}, form="sha1")
        assert access_by_port(entries) == {3: 0, 4: 1}


@pytest.mark.parametrize("count", [0, 21])
def test_empty_or_overlong_list_matches_nothing(usbsrv, count):
    h = usbsrv(params=KEYED)
    two_devices(h)
    with h.client() as c:
        c.hello(salt=1)
        proofs = [(4, KEY, 1)] * count
        raw = uc.proof_list("des", proofs)
        assert len(raw) <= 444
        _, entries = c.device_list(raw_proofs=raw)
        assert access_by_port(entries) == {3: 0, 4: 1}


@pytest.mark.appliance
@pytest.mark.parametrize("name,payload", [
    ("wrong_magic", b"XYR\x01" + b"\x04" + b"A" * 11),
    ("length_not_count", b"VYR\x02" + b"\x04" + b"A" * 11),
    ("sha_length_not_count", b"VYr\x01" + b"\x00\x04" + b"A" * 19),
    ("short", b"VY"),
])
def test_malformed_list_ends_the_connection(usbsrv, name, payload):
    h = usbsrv(params=KEYED)
    with h.raw() as s:
        s.sendall(uc.request_header(uc.OP_DEVICE_LIST, 1, len(payload)) + payload)
        s.settimeout(10)
        assert s.recv(1) == b""


def test_long_payload_is_left_unread(usbsrv):
    h = usbsrv(params=KEYED)
    two_devices(h)
    with h.client() as c:
        # The announced 1000 bytes are not read: what follows is the next
        # request.
        tag = c.new_tag()
        hello = c.new_tag()
        c.send_raw(uc.request_header(uc.OP_DEVICE_LIST, tag, 1000) +
                   uc.request_header(uc.OP_HELLO, hello))
        r = c.wait_reply(0x1000 + uc.OP_DEVICE_LIST, tag)
        assert access_by_port(uc.parse_device_list(r.payload)) == {3: 0, 4: 1}
        assert c.wait_reply(0x1001, hello).status == 3


def test_ports_of_other_vlans_are_absent(usbsrv):
    h = usbsrv(params={"dsv_2vlan_3": "1"})
    ud.plug(h, "a", 3, host=cf.VLAN_APP_ADDR)
    ud.plug(h, "b", 4)
    with h.client() as c:
        _, entries = c.device_list()
        assert sorted(access_by_port(entries)) == [4]
    with h.client(host=cf.VLAN_APP_ADDR) as v:
        _, entries = v.device_list()
        assert sorted(access_by_port(entries)) == [3, 4]


@pytest.mark.appliance
def test_entry_carries_the_descriptor(usbsrv):
    h = usbsrv()
    slot = ud.plug(h, "a", 3, vid="0x1234", pid="0x5678")
    with h.client() as c:
        r, entries = c.device_list()
        e = [x for x in entries if x["slot"] == slot][0]
        assert (e["idVendor"], e["idProduct"], e["speed"]) == (0x1234, 0x5678, 3)
        assert r.payload[1:3] == struct.pack(">H", 22 * len(entries))


def test_old_list_is_the_fixed_error(usbsrv):
    h = usbsrv()
    ud.plug(h, "a", 3)
    with h.client() as c:
        r = c.old_list()
        assert (r.opcode, r.status, r.error, r.payload) == (0x1002, 3, 3, b"")
        assert c.hello().status == 3


@pytest.mark.parametrize("model", ["loop", "hid"])
def test_ids_port_lists_every_device_and_refuses_the_unlisted(usbsrv, model):
    # The id list decides who may connect; it never hides a device.
    h = usbsrv(params={"dsv_accctrl_3": "ids", "dsv_vendprodIDs_3": "abcd:0001"})
    deadline = time.monotonic() + 20
    line = "plug id=a model=%s port=3" % model
    answer = ud.sim(h, line)
    while answer.startswith("err no port mapping") and time.monotonic() < deadline:
        time.sleep(0.05)
        answer = ud.sim(h, line)
    assert answer.startswith("ok"), answer
    slot = ud.wait_listed(h, 3)
    with h.client() as c:
        r = c.connect_device(slot, 3, "x")
        assert (r.status, r.error) == (5, 14)
