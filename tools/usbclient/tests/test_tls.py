"""TLS: the server's certificate is checked unless the test says otherwise."""

import os
import socket
import ssl
import subprocess
import threading

import pytest

import usbclient as uc

HOST = "usbserver.test"


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    key, crt = str(d / "key.pem"), str(d / "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                    "-subj", "/CN=" + HOST, "-addext",
                    "subjectAltName=DNS:" + HOST, "-keyout", key, "-out", crt],
                   check=True, capture_output=True)
    return key, crt


def serve_hello(sock, cert):
    """A TLS peer that answers one hello."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert[1], cert[0])
    try:
        with ctx.wrap_socket(sock, server_side=True) as tls:
            head = b""
            while len(head) < 16:
                head += tls.recv(16 - len(head))
            tls.sendall(b"\0\0\0" + head[3:4] + b"\0\0\x10\x01" + head[8:12] +
                        b"\0\0\0\x06\0\0\0\x03\0\0\0\x03" + uc.HELLO_PAYLOAD)
            tls.recv(1)
    except (ssl.SSLError, OSError):
        pass


def run(cert, **kw):
    a, b = socket.socketpair()
    t = threading.Thread(target=serve_hello, args=(b, cert))
    t.start()
    try:
        tls = uc.wrap_tls(a, HOST, **kw)
        with uc.UsbClient.from_socket(tls) as c:
            return c.hello(salt=3, echo=1)
    finally:
        a.close()
        t.join(5)
        b.close()


def test_certificate_from_cafile_is_accepted(cert):
    r = run(cert, cafile=cert[1])
    assert r.payload == uc.HELLO_PAYLOAD and r.echo == 1


def test_self_signed_certificate_refused_by_default(cert):
    with pytest.raises(ssl.SSLCertVerificationError):
        run(cert)


def test_self_signed_certificate_accepted_when_asked(cert):
    assert run(cert, insecure=True).status == 3


def serve_keepalives(sock, cert, count):
    """Answers count keep-alives and writes a notice after each reply."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert[1], cert[0])
    notice = (b"\0\0\0\x01\0\0\0\x11\0\0\0\0\0\0\0\x02" + bytes([1, 2]))
    try:
        with ctx.wrap_socket(sock, server_side=True) as tls:
            for _ in range(count):
                req = b""
                while len(req) < 20:
                    req += tls.recv(20 - len(req))
                tls.sendall(req[0:4] + b"\0\0\x10\x10" + req[8:12] +
                            b"\0\0\0\x04" + bytes(8) + req[16:20] + notice)
            tls.recv(1)
    except (ssl.SSLError, OSError):
        pass


# Reader and writers share one TLS session; heavy traffic both ways at once
# must lose nothing.
def test_traffic_both_ways_at_once(cert):
    count = 300
    a, b = socket.socketpair()
    t = threading.Thread(target=serve_keepalives, args=(b, cert, count))
    t.start()
    try:
        with uc.UsbClient.from_socket(uc.wrap_tls(a, HOST, cafile=cert[1])) as c:
            tags = [c.send_request(uc.OP_KEEPALIVE, os.urandom(4))
                    for _ in range(count)]
            for tag in tags:
                assert c.wait_reply(0x1010, tag, timeout=10).status == 0
            for _ in range(count):
                assert c.next_notice(timeout=10).code == 17
    finally:
        a.close()
        t.join(5)
        b.close()
