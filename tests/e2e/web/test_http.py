"""The web engine against real clients: curl, openssl s_client and raw
sockets from the peer namespace, the harness in the appliance namespace."""

import hashlib
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import APP_ADDR, APP_ADDR6, curl


def url(web, path, port=None, scheme="http", addr=APP_ADDR):
    return "%s://%s:%d%s" % (scheme, addr, port or web.http, path)


def raw_exchange(data, port, timeout=30.0, addr=APP_ADDR):
    """Sends data on a plain socket; everything until the close (a silence
    of timeout seconds ends it too)."""
    s = socket.create_connection((addr, port), timeout=timeout)
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except socket.timeout:
        pass
    s.close()
    return out


def test_three_ports_and_both_families(web):
    for u in (url(web, "/raw/a.txt"),
              url(web, "/raw/a.txt", web.https, "https"),
              url(web, "/raw/a.txt", web.ipp),
              url(web, "/raw/a.txt", addr="[%s]" % APP_ADDR6)):
        rc, body, err = curl(u)
        assert (rc, body) == (0, b"hello file\n"), (u, err)


def test_keep_alive_one_connection_for_two_urls(web):
    rc, _, err = curl("-v", "-H", "Connection: keep-alive",
                      url(web, "/raw/a.txt"), url(web, "/raw/page.html"))
    assert rc == 0, err
    assert "Keep-Alive: timeout=5, max=15" in err
    assert "Keep-Alive: timeout=5, max=14" in err
    assert "Re-using existing connection" in err


def test_error_page_echoes_the_uri_up_to_markup(web):
    rc, body, _ = curl("--globoff", "--path-as-is", url(web, "/x<script>?a=b"))
    assert rc == 0
    assert body == (b"<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY>"
                    b"<H1>404 Not Found</H1>\nThe requested URL /x was not found "
                    b"on this server.\n</BODY></HTML>\n")


def test_upload_of_one_mebibyte_keeps_its_bytes(web, tmp_path):
    data = os.urandom(1 << 20)
    f = tmp_path / "up.bin"
    f.write_bytes(data)
    rc, body, err = curl("-H", "Expect:", "-F", "f=@%s" % f, url(web, "/upload"))
    assert rc == 0, err
    assert body == ("%d %s\r\n\r\n" % (len(data), hashlib.sha256(data).hexdigest())).encode()


def test_head_gets_no_body_from_a_pipe(web):
    out = raw_exchange(b"HEAD /pipe?100000 HTTP/1.1\r\n\r\n", web.http)
    assert out.startswith(b"HTTP/1.1 200 OK\r\n")
    assert out.endswith(b"\r\n\r\n")


def timed_get(web):
    t0 = time.monotonic()
    rc, body, _ = curl(url(web, "/raw/a.txt"))
    assert (rc, body) == (0, b"hello file\n")
    return time.monotonic() - t0


def test_silent_handshake_delays_no_other_client(web):
    # Starting curl takes its own time on a loaded machine: the delay is
    # measured against a request without the silent clients. A handshake
    # that held up the others would hold them for its whole time limit
    # (20 s): the margin stays well below that.
    baseline = timed_get(web)
    silent = socket.create_connection((APP_ADDR, web.https))
    s_client = subprocess.Popen(
        ["openssl", "s_client", "-connect", "%s:%d" % (APP_ADDR, web.https), "-quiet"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert timed_get(web) < baseline + 8.0
        rc, body, _ = curl(url(web, "/raw/a.txt", web.https, "https"))
        assert (rc, body) == (0, b"hello file\n")
    finally:
        s_client.kill()
        s_client.wait()
        silent.close()


def test_a_stalled_form_sender_delays_no_other_client(web):
    # A form too long for the server is refused at its head (413); the
    # refused connection then reads what its client still sends, for up to
    # 2 s. This client sends no more and keeps its socket open (curl always
    # sends its whole body, so a plain socket stands in for it).
    baseline = timed_get(web)
    stalled = socket.create_connection((APP_ADDR, web.http))
    try:
        stalled.sendall(b"POST /form HTTP/1.1\r\nHost: %s\r\n"
                        b"Content-Type: application/x-www-form-urlencoded\r\n"
                        b"Content-Length: 20000\r\n\r\n" % APP_ADDR.encode() + b"a" * 100)
        stalled.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = stalled.recv(1)
            if not chunk:
                break
            head += chunk
        assert head.startswith(b"HTTP/1.1 413 "), head
        time.sleep(0.2)  # the refused connection is reading by now
        assert timed_get(web) < baseline + 1.2
    finally:
        stalled.close()


def test_reload_during_upload_lets_it_complete(web, tmp_path):
    data = b"\0" * 10000000
    f = tmp_path / "ten.bin"
    f.write_bytes(data)
    p = subprocess.Popen(["curl", "-s", "--max-time", "60", "--limit-rate", "4M",
                          "-H", "Expect:", "-F", "f=@%s" % f, url(web, "/upload")],
                         stdout=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while web.stats()["live"] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    for _ in range(8):
        assert web.ctl("hup").startswith("ok")
        time.sleep(0.2)
    out, _ = p.communicate(timeout=90)
    assert out == ("10000000 %s\r\n\r\n" % hashlib.sha256(data).hexdigest()).encode()


def test_reload_without_a_change_keeps_every_socket(web):
    before = web.stats()
    assert web.ctl("hup").startswith("ok")
    deadline = time.monotonic() + 30
    while web.stats()["reloads"] == before["reloads"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert web.stats()["reloads"] == before["reloads"] + 1
    assert web.stats()["openings"] == before["openings"]
    for port, scheme in ((web.http, "http"), (web.https, "https"), (web.ipp, "http")):
        rc, body, _ = curl(url(web, "/raw/a.txt", port, scheme))
        assert (rc, body) == (0, b"hello file\n")


def test_refusal_answers_at_once_and_stores_nothing(web, tmp_path):
    f = tmp_path / "ten.bin"
    f.write_bytes(b"r" * 10000000)
    # At 500 kB/s the whole body would take twenty seconds; the answer
    # comes long before it.
    t0 = time.monotonic()
    rc, body, err = curl("-H", "Expect:", "--limit-rate", "500K", "-F", "f=@%s" % f,
                         url(web, "/refuse"))
    assert b"403 Forbidden" in body, err
    assert time.monotonic() - t0 < 10
    # The harness runs under "ip netns exec", which execs it: same PID.
    fds = "/proc/%d/fd" % web.proc.pid
    links = []
    for fd in os.listdir(fds):
        try:
            links.append(os.readlink(os.path.join(fds, fd)))
        except OSError:
            pass
    assert not [l for l in links if "/tmp/temp." in l]


def upload_not_stored(web, tmp_path):
    """A 1 MiB upload the harness cannot store: curl gets the error page,
    not a reset (curl exit 56), and the next request is served."""
    data = os.urandom(1 << 20)
    f = tmp_path / "big.bin"
    f.write_bytes(data)
    rc, body, err = curl("-H", "Expect:", "-F", "f=@%s" % f, "-w", "%{http_code}", url(web, "/upload"))
    assert rc == 0, err
    assert body.endswith(b"500"), body
    assert b"<H1>500 Server Error</H1>" in body, body
    rc, body, err = curl(url(web, "/raw/a.txt"))
    assert (rc, body) == (0, b"hello file\n"), err


@pytest.mark.harness(tmpfs="256k")
def test_full_upload_directory_answers_500_and_goes_on(web, tmp_path):
    upload_not_stored(web, tmp_path)
    # The failed upload's file is gone: a small one fits again.
    small = os.urandom(1000)
    g = tmp_path / "small.bin"
    g.write_bytes(small)
    rc, body, err = curl("-H", "Expect:", "-F", "f=@%s" % g, url(web, "/upload"))
    assert body == ("1000 %s\r\n\r\n" % hashlib.sha256(small).hexdigest()).encode(), err


def test_missing_upload_directory_answers_500_and_goes_on(web, tmp_path):
    shutil.rmtree(os.path.join(web.root, "tmp"))
    upload_not_stored(web, tmp_path)


@pytest.mark.harness(ports="-1 -1 -1")
def test_no_ports_no_page_logic_and_an_orderly_end(web):
    assert "HTTPD stopps, no ports are specified?!" in web.output()
    assert web.stats()["openings"] == 1
