"""Cases that wait for the server's own time-outs (10 s payload, 20 s TLS
handshake)."""

import socket
import struct
import subprocess
import time

import pytest

import conftest as cf
import usbclient as uc

pytestmark = pytest.mark.slow


def test_one_header_byte_then_silence_is_closed(usbsrv):
    h = usbsrv()
    with h.raw(timeout=20) as s:
        s.sendall(uc.request_header(uc.OP_HELLO, 1)[:1])
        start = time.monotonic()
        s.settimeout(20)
        assert s.recv(1) == b""
        took = time.monotonic() - start
        assert 9 <= took <= 14, took


def test_silent_tls_handshake_blocks_no_one(usbsrv):
    h = usbsrv()
    # s_client opens the TLS port; its hello is held back by connecting
    # with a plain socket that never speaks.
    silent = socket.create_connection((cf.APP_ADDR, h.tls), timeout=30)
    openssl = subprocess.Popen(
        ["openssl", "s_client", "-connect", "%s:%d" % (cf.APP_ADDR, h.tls)],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        start = time.monotonic()
        with h.client() as c:
            assert c.hello(salt=1).status == 3
        # Held up by the silent handshake it would wait for its whole
        # limit (20 s); the margin is for a loaded machine.
        assert time.monotonic() - start < 8.0
        start = time.monotonic()
        silent.settimeout(30)
        assert silent.recv(1) == b""
        took = time.monotonic() - start
        assert 17 <= took <= 24, took
    finally:
        silent.close()
        openssl.stdin.close()
        openssl.wait(10)
