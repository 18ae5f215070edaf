"""The client against the shared byte vectors worked out from the protocol."""

import pytest

import usbclient as uc
from conftest import load_vectors, unhex

V = load_vectors()


class Bytes:
    """A socket stand-in that hands out a fixed byte string."""

    def __init__(self, data, step=None):
        self.data = data
        self.step = step

    def recv(self, n):
        n = min(n, self.step or n)
        out, self.data = self.data[:n], self.data[n:]
        return out


def frame(hexstr):
    return uc.read_frame(Bytes(unhex(hexstr)))


@pytest.mark.parametrize("v", V["opcodes"], ids=lambda v: "op%d" % v["op"])
def test_opcode_classes(v):
    op = v["op"]
    if v["class"] == "handled":
        assert v["reply"] == uc.REPLY_BIT + op
        assert v["reply"] in uc.REPLY_OPCODES
    elif v["class"] == "ignored":
        assert op in uc.IGNORED_OPCODES
    else:
        assert op in uc.ENDING_OPCODES or op > 31
        assert uc.REPLY_BIT + op not in uc.REPLY_OPCODES or op == 28


@pytest.mark.parametrize("v", V["request_headers"], ids=lambda v: v["name"])
def test_request_header(v):
    got = uc.request_header(v["opcode"], bytes.fromhex(v["tag"]), v["length"],
                            v["echo"], v["iso_count"])
    assert got == unhex(v["hex"])


@pytest.mark.parametrize("v", V["replies"], ids=lambda v: v["name"])
def test_reply_frames(v):
    r = frame(v["hex"])
    assert isinstance(r, uc.Reply)
    assert (r.status, r.error) == (v["status"], v["error"])
    req = unhex(v["request"])
    assert r.opcode == uc.REPLY_BIT + int.from_bytes(req[4:8], "big")
    assert r.tag == req[8:12]
    assert r.payload == unhex(v["payload"])


@pytest.mark.parametrize("v", V["urb_replies"], ids=lambda v: v["name"])
def test_urb_reply_headers(v):
    r = uc.Reply(unhex(v["hex"]), b"")
    assert (r.status, r.error) == (v["status"], v["error"])
    assert (r.opcode, r.echo, r.length) == (v["opcode"], v["echo"],
                                            v["length"])
    assert r.tag == bytes.fromhex(v["tag"])


@pytest.mark.parametrize("v", V["server_info"],
                         ids=lambda v: "%d-%d" % (v["opcode"], v["ports"]))
def test_server_information(v):
    info = uc.parse_server_info(unhex(v["payload"]))
    assert (info["ports"], info["slots"]) == (v["ports"], v["slots"])
    if "default_name" in v:
        assert info["name"] == v["default_name"][:8]


def test_hello_payload_is_fixed():
    assert uc.HELLO_PAYLOAD == unhex(V["replies"][0]["payload"])


@pytest.mark.parametrize("v", V["urb_headers"], ids=lambda v: v["name"])
def test_urb_header(v):
    assert uc.urb_header(v["slot"], v["port"], v["endpoint"], v["type"],
                         v["in_length"], v["out_length"]) == unhex(v["hex"])


def test_iso_request_descriptors_are_little_endian():
    ds = V["iso_request_descriptors"]
    got = uc.iso_request_descriptors([d["length"] for d in ds],
                                     [d["status"] for d in ds])
    assert got == b"".join(unhex(d["hex"]) for d in ds)


def test_iso_completion_rebuilds_packets():
    v = V["iso_completion"]
    r = frame(v["header"] + v["payload"])
    assert r.iso_count == len(v["packets"]) and r.echo == v["echo"]
    packets = uc.parse_iso_completion(r.payload, r.iso_count)
    kernel = unhex(v["kernel_data"])
    pos = 0
    for p, want, off in zip(packets, v["packets"], v["offsets"]):
        assert p["offset"] == off
        assert p["actual"] == want["actual"]
        assert p["status"] == want["status"] & 0xFFFFFFFF
        assert p["data"] == kernel[pos:pos + want["actual"]]
        pos += want["length"]


def test_iso_completion_result_joins_packet_data():
    v = V["iso_completion"]
    final = frame(v["header"] + v["payload"])
    res = uc.UrbResult([], final, uc.TYPE_ISO, 0x81)
    assert res.data == unhex(v["payload"])[48:]
    assert [p["actual"] for p in res.packets] == [10, 0, 7]


@pytest.mark.parametrize("cut", [0, 16, 47])
def test_iso_completion_short_descriptor_block(cut):
    payload = unhex(V["iso_completion"]["payload"])[:cut]
    with pytest.raises(uc.ProtocolError):
        uc.parse_iso_completion(payload, 3)


def test_iso_completion_bad_marker():
    payload = bytearray(unhex(V["iso_completion"]["payload"]))
    payload[12] = 0
    with pytest.raises(uc.ProtocolError):
        uc.parse_iso_completion(bytes(payload), 3)


@pytest.mark.parametrize("v", V["control_setups"], ids=lambda v: v["hex"])
def test_control_setup(v):
    assert uc.setup_packet(v["bmRequestType"], v["bRequest"], v["wValue"],
                           v["wIndex"], v["wLength"]) == unhex(v["hex"])


@pytest.mark.parametrize("v", V["proof_lists"], ids=lambda v: v["name"])
def test_proof_list(v):
    proofs = [(e["port"], unhex(e["proof"])) for e in v["entries"]]
    assert uc.proof_list(v["form"], proofs) == unhex(v["hex"])


def test_proof_list_from_keys():
    want = unhex(V["proof_lists"][0]["hex"])
    assert uc.proof_list("des", [(3, "secret", 62)]) == want


@pytest.mark.parametrize("v", V["device_entries"], ids=lambda v: v["name"])
def test_device_entry(v):
    d = uc.parse_device_entry(unhex(v["hex"]))
    for k in ("slot", "port", "speed", "access", "idVendor", "idProduct",
              "bcdUSB", "bcdDevice"):
        assert d[k] == v[k], k
    assert d["descriptor"] == unhex(v["descriptor"])


def test_device_list_reply():
    v = V["device_list_reply"]
    r = frame(v["hex"])
    assert r.word0 == unhex(v["request"])[:4]
    devs = uc.parse_device_list(r.payload)
    assert [d["slot"] for d in devs] == [5]


@pytest.mark.parametrize("payload", ["", "01 00", "01 00 15" + " 00" * 22,
                                     "00 00 00 00"])
def test_device_list_malformed(payload):
    with pytest.raises(uc.ProtocolError):
        uc.parse_device_list(unhex(payload))


@pytest.mark.parametrize("v", V["owner_payloads"], ids=lambda v: v["name"])
def test_owner_information(v):
    info = uc.parse_owner(unhex(v["hex"]))
    assert info["code"] == v["code"]
    assert info["user"] == v["user"]
    if v["address"] is None:
        assert info["address"] is None
    else:
        assert info["address"] == v["address"]


@pytest.mark.parametrize("v", V["tag_lists"], ids=lambda v: v["name"])
def test_tag_list(v):
    tl = uc.parse_tag_list(unhex(v["hex"]))
    assert tl["tags"] == {int(k): t for k, t in v["tags"].items()}
    assert tl["descriptions"] == {int(k): t
                                  for k, t in v["descriptions"].items()}


@pytest.mark.parametrize("payload", ["", "01 41", "01 41 00", "00 00",
                                     "15 41 00 00"])
def test_tag_list_malformed(payload):
    with pytest.raises(uc.ProtocolError):
        uc.parse_tag_list(unhex(payload))


@pytest.mark.parametrize("v", V["notices"],
                         ids=lambda v: "%d-%d" % (v["code"], v.get("kind", 0)))
def test_notice(v):
    n = frame(v["hex"])
    assert isinstance(n, uc.Notice)
    assert n.code == v["code"]
    for k in ("slot", "port", "kind", "seconds"):
        if k in v:
            assert n.fields[k] == v[k]


@pytest.mark.parametrize("step", [1, 3, 7])
def test_frames_split_in_small_reads(step):
    v = V["replies"][0]
    r = uc.read_frame(Bytes(unhex(v["hex"]), step))
    assert r.payload == unhex(v["payload"])
