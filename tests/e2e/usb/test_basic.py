"""The USB server's listeners, client tasks and small requests, through the
project's client, against the harness in network namespaces."""

import os
import re
import socket
import struct
import subprocess
import time

import pytest

import conftest as cf
import usbclient as uc


def header(opcode, tag=0, length=0, echo=0):
    return uc.request_header(opcode, tag, length, echo)


def closed_without_reply(sock, timeout=5):
    """True when the server closes sock without sending a byte."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def recv_exact(sock, n, timeout=5):
    sock.settimeout(timeout)
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            break
        buf += chunk
    return buf


# ---- small requests


@pytest.mark.appliance
def test_hello_is_30_bytes_with_fixed_values(usbsrv):
    h = usbsrv()
    with h.raw() as s:
        s.sendall(header(uc.OP_HELLO, tag=5, echo=0x42))
        reply = recv_exact(s, 30)
        assert len(reply) == 30
        assert reply[:4] == b"\0\0\0\x42"
        op, tag, length, status, err = struct.unpack(">I4sIII", reply[4:24])
        assert (op, tag, length, status, err) == (0x1001, b"\0\0\0\x05", 6, 3, 3)
        assert reply[24:] == bytes.fromhex("006C000AFFF3")
        s.settimeout(0.3)
        with pytest.raises(socket.timeout):
            s.recv(1)


@pytest.mark.appliance
@pytest.mark.parametrize("model,ports,slots,name", [
    (295, 20, 40, b"DS20\0\0\0\0"),
    (294, 8, 16, b"DS8\0\0\0\0\0"),
])
def test_server_information(usbsrv, model, ports, slots, name):
    h = usbsrv(model)
    with h.client() as c:
        r, info = c.server_info(salt=7, echo=3)
        assert r.status == 0 and len(r.payload) == 8
        assert r.payload == bytes.fromhex("006C000A") + struct.pack(">HH", ports, slots)
        r, _ = c.server_info_name()
        assert r.status == 0 and len(r.payload) == 16
        assert r.payload[8:] == name


@pytest.mark.appliance
@pytest.mark.parametrize("name", ["Lab bench 3", ""])
def test_server_name(usbsrv, name):
    h = usbsrv(params={"sys_name": name} if name else {})
    with h.client() as c:
        r, text = c.server_name()
        assert (r.status, r.error) == (0, 0)
        assert text == name
        assert len(r.payload) == len(name.encode())


@pytest.mark.appliance
def test_keepalive_echo_and_connected_mask(usbsrv):
    h = usbsrv()
    with h.raw() as s:
        s.sendall(header(uc.OP_KEEPALIVE, tag=9) + b"abcd")
        reply = recv_exact(s, 28)
        assert len(reply) == 28 and reply[24:] == b"abcd"
    with h.client() as c:
        r, mask = c.connected_mask()
        assert r.status == 0 and r.payload == b"\0\0\0\0"


def full_tags(ports):
    params = {}
    for p in range(1, ports + 1):
        params["dsv_tag_%d" % p] = ("T%02d" % p).ljust(32, "t")
        params["dsv_dscr_%d" % p] = ("D%02d" % p).ljust(128, "d")
    return params


@pytest.mark.appliance
def test_tag_list_of_20_full_ports_is_3281_bytes(usbsrv):
    h = usbsrv(295, full_tags(20))
    with h.client() as c:
        r, tags = c.tag_list()
        assert r.status == 0
        assert len(r.payload) == 3281


def test_tag_list_over_a_vlan_shows_only_its_ports(usbsrv):
    params = full_tags(20)
    params.update({"dsv_2vlan_3": "1", "dsv_2vlan_4": "1", "dsv_2vlan_5": "2"})
    h = usbsrv(295, params)
    with h.client(host=cf.VLAN_APP_ADDR) as c:
        r, _ = c.tag_list()
        keys = [b for b in r.payload.split(b"\0")[:-1]]
    ports = sorted({k[0] & 0x3F for k in keys if k})
    # Ports without a VLAN are seen everywhere; 3 and 4 only on VLAN 5's
    # row; port 5 belongs to a row that is not configured.
    assert 3 in ports and 4 in ports and 5 not in ports
    with h.client() as c:
        r, _ = c.tag_list()
    base_ports = sorted({k[0] & 0x3F for k in r.payload.split(b"\0")[:-1] if k})
    assert 3 not in base_ports and 4 not in base_ports and 1 in base_ports


# ---- dispatch


@pytest.mark.parametrize("opcode", [pytest.param(0, marks=pytest.mark.appliance), 10, 14, 15, 17, 19, 28,
                                    32, pytest.param(0x10001, marks=pytest.mark.appliance)])
def test_ending_opcodes_close_without_reply(usbsrv, opcode):
    h = usbsrv()
    with h.raw() as s:
        s.sendall(header(opcode))
        assert closed_without_reply(s)


@pytest.mark.parametrize("opcode", [3, 7, 18, 20])
def test_ignored_opcode_reads_nothing(usbsrv, opcode):
    h = usbsrv()
    with h.raw() as s:
        # The next request follows at once: it must be read as a header.
        s.sendall(header(opcode) + header(uc.OP_HELLO, tag=1))
        reply = recv_exact(s, 30)
        assert struct.unpack_from(">I", reply, 4)[0] == 0x1001


@pytest.mark.appliance
def test_split_header_is_answered(usbsrv):
    h = usbsrv()
    with h.raw() as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = header(uc.OP_HELLO, tag=2)
        s.sendall(data[:7])
        time.sleep(0.05)
        s.sendall(data[7:])
        assert len(recv_exact(s, 30)) == 30


@pytest.mark.appliance
def test_garbage_on_one_client_leaves_the_others(usbsrv):
    h = usbsrv()
    with h.client() as good:
        with h.raw() as bad:
            bad.sendall(os.urandom(4096))
            closed_without_reply(bad)
        r = good.hello()
        assert r.status == 3
    with h.client() as c:
        assert c.hello().status == 3


# ---- TLS


@pytest.mark.appliance
def test_two_requests_in_one_tls_record(usbsrv):
    h = usbsrv()
    with h.client(tls=True) as c:
        tag1, tag2 = c.new_tag(), c.new_tag()
        c.send_raw(header(uc.OP_HELLO, tag=tag1) +
                   header(uc.OP_KEEPALIVE, tag=tag2) + b"wxyz")
        assert c.wait_reply(0x1001, tag1, timeout=5).status == 3
        assert c.wait_reply(0x1010, tag2, timeout=5).payload == b"wxyz"


# ---- client limit


def test_client_limit_is_2p_plus_1(usbsrv):
    h = usbsrv(294)
    clients = [h.client() for _ in range(17)]
    try:
        for c in clients:
            assert c.hello().status == 3
        with h.raw() as extra:
            assert closed_without_reply(extra)
        clients.pop().close()
        h.wait_clients(16)
        with h.client() as c:
            assert c.hello().status == 3
    finally:
        for c in clients:
            c.close()


# ---- listeners


def port_open(host, port, timeout=1.0):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def test_tls_only_has_no_plain_listener(usbsrv):
    h = usbsrv(params={"dsv_sec": "on"})
    for host in (cf.APP_ADDR, cf.VLAN_APP_ADDR):
        assert not port_open(host, 9200)
        with h.client(host=host, tls=True) as c:
            assert c.hello().status == 3


def test_listeners_on_base_and_vlan(usbsrv):
    h = usbsrv()
    for host in (cf.APP_ADDR, cf.VLAN_APP_ADDR):
        for tls in (False, True):
            with h.client(host=host, tls=tls) as c:
                assert c.hello().status == 3


@pytest.mark.appliance
def test_tls_listener_shows_the_fixture_certificate(usbsrv):
    h = usbsrv()
    out = subprocess.run(
        ["openssl", "s_client", "-connect", "%s:%d" % (cf.APP_ADDR, h.tls),
         "-showcerts"], input=b"", capture_output=True, timeout=20).stdout
    with open(os.path.join(h.root, "etc", "certs", "cert_srv.pem"), "rb") as f:
        fixture = b"".join(f.read().split())
    shown = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out, re.S)
    assert shown and b"".join(shown[0].split()) == fixture, out


def test_new_tls_port_after_commit(usbsrv):
    h = usbsrv()
    h.set("dsv_sslport", "9555")
    h.commit()
    deadline = time.monotonic() + 20
    while not port_open(cf.APP_ADDR, 9555, 0.2) and time.monotonic() < deadline:
        time.sleep(0.05)
    with h.client(tls=True, port=9555) as c:
        assert c.hello().status == 3
    assert not port_open(cf.APP_ADDR, 9443)


def test_connected_client_survives_listener_rebuild(usbsrv):
    h = usbsrv()
    with h.client() as c:
        h.set("dsv_sslport", "9556")
        h.commit()
        time.sleep(1.5)
        assert c.hello().status == 3


# ---- reload during a request


def test_commit_inside_a_keepalive_leaves_the_client(usbsrv):
    h = usbsrv()
    with h.raw() as s:
        s.sendall(header(uc.OP_KEEPALIVE, tag=4))
        time.sleep(0.3)
        h.commit()
        time.sleep(0.3)
        s.sendall(b"1234")
        reply = recv_exact(s, 28)
        assert reply[24:] == b"1234"
        s.sendall(header(uc.OP_HELLO))
        assert len(recv_exact(s, 30)) == 30


# ---- heartbeat


def test_idle_client_ends_after_heartbeat(usbsrv):
    h = usbsrv(params={"dsv_heartbeat": "2"})
    with h.raw() as s:
        start = time.monotonic()
        assert closed_without_reply(s, timeout=15)
        took = time.monotonic() - start
        assert 2 <= took <= 8, took


def test_keepalives_hold_a_client_past_heartbeat(usbsrv):
    h = usbsrv(params={"dsv_heartbeat": "2"})
    with h.client() as c:
        for _ in range(8):
            c.keepalive()
            time.sleep(1)
        assert c.hello().status == 3


def test_heartbeat_zero_keeps_a_silent_client(usbsrv):
    h = usbsrv(params={"dsv_heartbeat": "0"})
    with h.client() as c:
        time.sleep(8)
        assert c.hello().status == 3


# ---- the harness


def test_harness_refuses_the_host_namespace(tmp_path):
    binary = cf.harness_binary()
    root = str(tmp_path / "root")
    cf.make_root(root, 295, {})
    env = dict(os.environ, APPLIANCE_ROOT=root, APPLIANCE_SIM="1")
    r = subprocess.run([binary], env=env, capture_output=True, timeout=20)
    assert r.returncode != 0
    assert b"host's network namespace" in r.stderr


def test_harness_ends_all_tasks_on_sigterm(usbsrv):
    h = usbsrv()
    with h.client() as c:
        c.hello()
        rc = h.stop()
        assert c.wait_closed(5)
    assert rc == 0
    assert "0 tasks left" in h.output()
