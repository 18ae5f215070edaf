"""The client's reader against a scripted peer on a socket pair."""

import socket
import struct
import threading
import time

import pytest

import usbclient as uc
from conftest import load_vectors, unhex

V = load_vectors()


def reply(opcode, tag, payload=b"", status=0, error=0, word0=b"\0\0\0\0"):
    return (word0 + struct.pack(">I", opcode) + uc._tag_bytes(tag) +
            struct.pack(">III", len(payload), status, error & 0xFFFFFFFF) +
            payload)


def notice(code, payload):
    return struct.pack(">IIII", 1, code, 0, len(payload)) + payload


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            break
        buf += chunk
    return buf


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    client = uc.UsbClient.from_socket(a)
    yield client, b
    client.close()
    b.close()


def test_hello_bytes_on_the_wire(pair):
    client, peer = pair
    v = V["replies"][0]

    def serve():
        assert recv_exact(peer, 16) == unhex(v["request"])
        peer.sendall(unhex(v["hex"]))

    t = threading.Thread(target=serve)
    t.start()
    r = client.hello(salt=5, echo=7)
    t.join()
    assert (r.status, r.error, r.payload) == (3, 3, uc.HELLO_PAYLOAD)
    assert client.salt == 5


def test_notice_between_intermediate_and_final(pair):
    client, peer = pair
    tag = client.submit_urb(0, 3, 0x81, uc.TYPE_BULK, in_length=200)
    recv_exact(peer, 16 + 12)
    peer.sendall(reply(uc.REPLY_URB_PIECE, tag, b"a" * 100))
    peer.sendall(notice(uc.NOTICE_TAKEN, b"\x00\x03"))
    peer.sendall(reply(uc.REPLY_URB_FINAL, tag, b"b" * 50))
    res = client.wait_urb(tag, timeout=5)
    assert res.ok and res.data == b"a" * 100 + b"b" * 50
    assert len(res.pieces) == 1
    n = client.next_notice(timeout=5)
    assert n.code == 17 and n.fields == {"slot": 0, "port": 3}
    assert client.pending_replies() == 0


def test_frame_split_over_many_reads(pair):
    client, peer = pair
    data = (notice(uc.NOTICE_DISCONNECT, bytes([1, 2, 132, 0x13, 0, 0, 1,
                                                 0x2C])) +
            reply(0x1017, 9, b"\x00\x00\x00\x05"))
    for i in range(len(data)):
        peer.sendall(data[i:i + 1])
        time.sleep(0.001)
    r = client.wait_reply(0x1017, 9, timeout=5)
    assert uc.parse_mask(r.payload) == 5
    n = client.next_notice(timeout=5)
    assert n.fields["kind"] == 132 and n.fields["seconds"] == 300


def test_replies_matched_by_opcode_and_tag(pair):
    client, peer = pair
    peer.sendall(reply(0x1008, 2, b"second") + reply(0x1008, 1, b"first") +
                 reply(0x1010, 1, b"ping"))
    assert client.wait_reply(0x1008, 1, timeout=5).payload == b"first"
    assert client.wait_reply(0x1010, 1, timeout=5).payload == b"ping"
    assert client.wait_reply(0x1008, 2, timeout=5).payload == b"second"


@pytest.mark.parametrize("bad", [
    reply(0x1000, 1),                       # no request 0
    reply(0x1003, 1),                       # ignored opcodes get no reply
    reply(0x1020, 1),                       # above 31
    reply(0x100A, 1),
    reply(0x1008, 1)[:12] + struct.pack(">I", uc.MAX_PAYLOAD + 1) + bytes(8),
    notice(18, b"xx"),                      # unknown notice
    notice(17, b"xxx"),                     # wrong notice length
    struct.pack(">IIII", 2, 17, 0, 2) + b"xx",
    notice(19, bytes([1, 2, 1, 0x14, 0, 0, 0, 0])),
], ids=["op0", "op3", "op32", "op10", "huge", "notice18", "notice17len",
        "notice-word0", "notice19-mark"])
def test_strict_frame_checks(pair, bad):
    client, peer = pair
    peer.sendall(bad)
    with pytest.raises(uc.ProtocolError):
        client.wait_reply(0x1001, 1, timeout=5)


def test_truncated_frame_is_a_protocol_error(pair):
    client, peer = pair
    peer.sendall(reply(0x1018, 1, b"name")[:-2])
    peer.shutdown(socket.SHUT_WR)
    with pytest.raises(uc.ProtocolError, match="0x1018"):
        client.wait_reply(0x1018, 1, timeout=5)


def test_clean_close(pair):
    client, peer = pair
    peer.shutdown(socket.SHUT_WR)
    assert client.wait_closed(timeout=5)
    with pytest.raises(uc.ConnectionClosed):
        client.wait_reply(0x1018, 1, timeout=5)


def test_timeout_when_nothing_comes(pair):
    client, _ = pair
    with pytest.raises(uc.ReplyTimeout):
        client.wait_reply(0x1018, 1, timeout=0.1)


def test_raw_write_in_chunks(pair):
    client, peer = pair
    data = bytes(range(40))
    client.send_raw(data, chunks=[1, 3, 5], pause=0.01)
    assert recv_exact(peer, 40) == data


def test_iso_in_request_and_completion(pair):
    client, peer = pair
    v = V["iso_completion"]
    tag = client.submit_urb(0, 1, 0x83, uc.TYPE_ISO, in_length=48,
                            iso_lengths=[16, 16, 16], tag=0x49534F31, echo=5)
    head = recv_exact(peer, 16)
    assert head == unhex("00 00 03 05 00 00 00 08 49 53 4F 31 00 00 00 3C")
    urb = recv_exact(peer, 12 + 48)
    assert urb[:12] == uc.urb_header(0, 1, 0x83, 0, 48, 0)
    peer.sendall(unhex(v["header"] + v["payload"]))
    res = client.wait_urb(tag, timeout=5)
    assert [p["offset"] for p in res.packets] == v["offsets"]
    assert res.data == unhex(v["payload"])[48:]


def test_control_request_bytes(pair):
    client, peer = pair
    done = {}

    def serve():
        head = recv_exact(peer, 16)
        body = recv_exact(peer, 12 + 8)
        done["body"] = body
        peer.sendall(reply(0x1008, head[8:12], bytes(18)))

    t = threading.Thread(target=serve)
    t.start()
    res = client.get_descriptor(1, 4, 1, 0, 18)
    t.join()
    assert done["body"] == unhex(V["urb_headers"][2]["hex"] +
                                 V["control_setups"][0]["hex"])
    assert res.ok and len(res.data) == 18


def test_mass_storage_round(pair):
    client, peer = pair
    ms = uc.MassStorage(client, 2, 1, 0x02, 0x81)

    def serve():
        head = recv_exact(peer, 16)
        body = recv_exact(peer, 12 + 31)
        assert body[:12] == unhex(V["urb_headers"][1]["hex"])
        cbw_tag = body[12 + 4:12 + 8]
        peer.sendall(reply(0x1008, head[8:12]))
        head = recv_exact(peer, 16)
        recv_exact(peer, 12)
        peer.sendall(reply(0x1008, head[8:12], struct.pack(">II", 99, 512)))
        head = recv_exact(peer, 16)
        recv_exact(peer, 12)
        peer.sendall(reply(0x1008, head[8:12], b"USBS" + cbw_tag +
                           bytes(5)))

    t = threading.Thread(target=serve)
    t.start()
    assert ms.read_capacity() == (100, 512)
    t.join()


# Every request call: its opcode and the payload size the server reads.
CALLS = [
    ("hello", lambda c: c.hello(9), 1, 0),
    ("old_list", lambda c: c.old_list(), 2, 0),
    ("claim_interface", lambda c: c.claim_interface(1, 2, 0), 4, 3),
    ("release_interface", lambda c: c.release_interface(1, 2, 0), 5, 3),
    ("release", lambda c: c.release(1, 2), 6, 2),
    ("unlink", lambda c: c.unlink(0x77), 9, 4),
    ("abort_endpoint", lambda c: c.abort_endpoint(1, 2, 0x81), 11, 3),
    ("clear_halt", lambda c: c.clear_halt(1, 2, 0x81), 12, 3),
    ("reset_device", lambda c: c.reset_device(1, 2), 13, 2),
    ("keepalive", lambda c: c.keepalive(b"abcd"), 16, 4),
    ("set_configuration", lambda c: c.set_configuration(1, 2, 1, [(0, 1),
                                                                  (1, 0)]),
     21, 8),
    ("tag_list", lambda c: c.tag_list(), 22, 0),
    ("connected_mask", lambda c: c.connected_mask(), 23, 0),
    ("server_name", lambda c: c.server_name(), 24, 0),
    ("connect_device", lambda c: c.connect_device(1, 2, "me"), 25, 34),
    ("owner", lambda c: c.owner(1, 2), 26, 2),
    ("server_info", lambda c: c.server_info(9), 27, 0),
    ("device_list", lambda c: c.device_list(), 29, 0),
    ("device_list_keys", lambda c: c.device_list({3: "k"}, "sha1"), 29, 26),
    ("connect_with_key", lambda c: c.connect_with_key(1, 2, "k", "me"), 30,
     54),
    ("server_info_name", lambda c: c.server_info_name(9), 31, 0),
]

ANSWERS = {
    0x1016: b"\0", 0x1017: bytes(4), 0x101A: bytes(4),
    0x101B: uc.SERVER_INFO_MAGIC + bytes(4),
    0x101F: uc.SERVER_INFO_MAGIC + bytes(12), 0x101D: bytes(3),
}


@pytest.mark.parametrize("name,call,opcode,size", CALLS,
                         ids=[c[0] for c in CALLS])
def test_request_calls(pair, name, call, opcode, size):
    client, peer = pair
    seen = {}

    def serve():
        head = recv_exact(peer, 16)
        seen["opcode"] = struct.unpack(">I", head[4:8])[0]
        seen["payload"] = recv_exact(peer, size)
        peer.setblocking(False)
        try:
            seen["extra"] = peer.recv(100)
        except BlockingIOError:
            seen["extra"] = b""
        peer.setblocking(True)
        op = uc.REPLY_BIT + seen["opcode"]
        peer.sendall(reply(op, head[8:12], ANSWERS.get(op, b"")))

    t = threading.Thread(target=serve)
    t.start()
    call(client)
    t.join(5)
    assert seen["opcode"] == opcode
    assert len(seen["payload"]) == size and seen["extra"] == b""


@pytest.mark.parametrize("opcode", [3, 7, 18, 20])
def test_ignored_opcodes(pair, opcode):
    client, peer = pair
    client.ignored(opcode)
    assert struct.unpack(">I", recv_exact(peer, 16)[4:8])[0] == opcode
    with pytest.raises(ValueError):
        client.ending(opcode)


@pytest.mark.parametrize("opcode", [0, 10, 14, 15, 17, 19, 28, 32,
                                    0xFFFFFFFF])
def test_ending_opcodes(pair, opcode):
    client, peer = pair
    client.ending(opcode)
    assert struct.unpack(">I", recv_exact(peer, 16)[4:8])[0] == opcode
    peer.shutdown(socket.SHUT_WR)
    assert client.wait_closed(timeout=5)
