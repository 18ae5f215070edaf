"""Template pages end to end: the appliance binary in the appliance
namespace, curl in the peer namespace. The redirector to HTTPS while plain
HTTP is not allowed, HEAD on a template page, the exit page, the waiting
page, a 1 MiB streamed page, and hostile form values saved and shown back
(the product's own templates, $BUILD_ROMFS)."""

import hashlib
import html.parser
import os
import re
import socket
import time
import urllib.parse

import pytest

from conftest import curl, SOURCE
from test_access import get, head_of, login, ADMIN_PWD

HTTPS = "https://198.18.0.2"
BASE = "http://198.18.0.2"
HOSTILE = [line for line in open(os.path.join(SOURCE, "tests", "fixtures", "web", "hostile.txt"),
                                 encoding="utf-8").read().splitlines() if line]


def build_romfs():
    romfs = os.environ.get("BUILD_ROMFS", "")
    if not romfs or not os.path.isdir(os.path.join(romfs, "templates")):
        pytest.skip("BUILD_ROMFS not given")
    return romfs


def wait_for_exit(app, timeout=30):
    """The exit code of an appliance that ends on its own; the fixture then
    has nothing left to stop."""
    rc = app.proc.wait(timeout=timeout)
    app.proc = None
    app._log.close()
    return rc


def test_plain_http_gets_the_redirector_when_not_allowed(appliance):
    app = appliance(params={"http_allowed": "off"})
    status, head, body = get("/contact.html")
    assert status.startswith("HTTP/1.1 200"), status
    assert (b'<meta http-equiv="refresh" content="3; '
            b'url=https://198.18.0.2/start_en.html"/>') in body, body
    assert b"contact" not in body
    # Over HTTPS the page itself.
    rc, body, err = curl(HTTPS + "/contact.html")
    assert rc == 0, err
    assert body == b"<html><body>contact</body></html>\n"
    assert app.alive()


def test_plain_http_serves_the_page_when_allowed(appliance):
    appliance(params={"http_allowed": "on"})
    status, head, body = get("/contact.html")
    assert status.startswith("HTTP/1.1 200"), status
    assert body == b"<html><body>contact</body></html>\n"


def test_head_of_a_template_page_has_no_body(appliance):
    appliance()
    rc, body, err = curl("-v", "-I", "http://198.18.0.2/contact.html")
    assert rc == 0, err
    assert body.startswith(b"HTTP/1.1 200"), body
    assert body.endswith(b"\r\n\r\n"), body
    assert b"<html>" not in body


def test_head_of_a_product_page_is_the_head_get_sends(appliance):
    """HEAD of a template page answers with the expanded page's length and
    the no-cache lines of GET, not with the template file's."""
    appliance(romfs=build_romfs())
    # Pages whose content stays the same from one request to the next.
    for path in ("/contact.html", "/network/dns.html", "/sitemap.html"):
        status, got, body = get(path)
        assert status.startswith("HTTP/1.1 200"), (path, status)
        assert int(got["content-length"]) == len(body), (path, got)
        rc, out, err = curl("-v", "-I", BASE + path)
        assert rc == 0, err
        status, head = head_of(err)
        assert status.startswith("HTTP/1.1 200"), (path, status)
        assert out.endswith(b"\r\n\r\n") and b"<html" not in out.lower(), (path, out)
        for name in ("content-length", "content-type", "cache-control", "pragma"):
            assert head.get(name) == got.get(name), (path, name, head, got)
        assert "last-modified" in head, (path, head)


# Catalogue key -> the language tag the pages carry.
LANGUAGE_TAGS = {"en": "en", "de": "de", "fr": "fr", "es": "es", "it": "it", "pt": "pt",
                 "jp": "ja", "cn": "zh-Hans", "zh": "zh-Hant", "kr": "ko"}


def test_pages_carry_a_language_tag_and_name_pop3_security_right(appliance):
    """The html lang attribute is a language tag, not the catalogue key;
    the e-mail page names POP3 security 1 as APOP without encryption, in
    every language."""
    romfs = build_romfs()
    if not os.path.isdir(os.path.join(romfs, "locale", "de")):
        pytest.skip("catalogues not built")
    appliance(romfs=romfs)
    for key, tag in LANGUAGE_TAGS.items():
        for path in ("/contact_%s.html" % key, "/network/email_%s.html" % key, "/help/help%s.html" % key):
            status, _, body = get(path)
            assert status.startswith("HTTP/1.1 200"), (path, status)
            page = body.decode()
            assert ('<html lang="%s">' % tag) in page, (path, page[:200])
        label = re.search(r'id="f_pop3_sec".*?<small>(.*?)</small>', page_of("/network/email_%s.html" % key), re.S)
        assert label and "1 APOP" in label.group(1) and "STARTTLS" not in label.group(1), (key, label)


def page_of(path):
    status, _, body = get(path)
    assert status.startswith("HTTP/1.1 200"), (path, status)
    return body.decode()


def test_exit_ends_the_session_and_shows_the_login(appliance, tmp_path):
    appliance(params={"sessKeys": "on", "admin_pwd": ADMIN_PWD})
    jar = str(tmp_path / "jar")
    status, head = login(jar)
    assert "set-cookie" in head, status
    status, head, body = get("/exit.html", "-b", jar)
    assert status.startswith("HTTP/1.1 200"), status
    assert b"login" in body, body
    # The session is gone: the next page asks for the login again.
    status, head, _ = get("/start.html", "-b", jar)
    assert status.startswith("HTTP/1.1 302"), status
    assert head["location"] == "/index.html"
    status, head, _ = get("/exit.html", "-b", jar)
    assert status.startswith("HTTP/1.1 302"), status
    assert head["location"] == "/index.html"


def test_waiting_page_with_the_default_and_a_given_refresh_target(appliance):
    romfs = build_romfs()
    app = appliance(romfs=romfs)
    # A parameter upload without a file: the message, back to the start page.
    status, head, body = get("/maintenance/setparams.cgi", "-d", "")
    assert status.startswith("HTTP/1.1 200"), status
    assert head["content-type"].startswith("text/html"), head
    page = body.decode()
    assert ('<meta http-equiv="refresh" content="10; '
            'url=http://198.18.0.2/start_en.html"/>') in page, page
    assert 'data-howlong="10"' in page, page
    assert re.search(r'<h1 role="status">\s*Invalid parameter file\. No parameters '
                     r'have been changed\.\s*</h1>', page), page
    assert "{" not in re.sub(r"<style.*?</style>|<script.*?</script>", "", page, flags=re.S), page
    assert app.alive()
    # A setting that needs a restart: the waiting page refreshes to the
    # form it came from, after the restart's delay; then the process ends.
    status, head, body = get("/security/port_access.html", "-d", "action=set&protection=on")
    assert status.startswith("HTTP/1.1 200"), status
    page = body.decode()
    assert ('<meta http-equiv="refresh" content="10; '
            'url=http://198.18.0.2/security/port_access_en.html"/>') in page, page
    assert 'data-howlong="10"' in page, page
    assert "The device is restarting." in page, page
    assert wait_for_exit(app) == 0, app.output()[-3000:]
    with open(app.path("/etc/params.dat")) as f:
        assert re.search(r"^ *protection = on$", f.read(), re.M)


def big_file(app, size=1 << 20):
    """A file others may read under the root: (appliance path, its digest)."""
    data = bytes((i * 7 + (i >> 11)) % 251 for i in range(size))
    path = app.path("/var/big.bin")
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)
    return "/var/big.bin", hashlib.sha256(data).hexdigest()


def stream_tasks():
    status, _, body = get("/info/threads")
    assert status.startswith("HTTP/1.1 200"), status
    return len(re.findall(rb"<td>FileStream</td>", body))


def test_a_streamed_mebibyte_arrives_whole(appliance, tmp_path):
    app = appliance()
    path, digest = big_file(app)
    out = str(tmp_path / "got")
    # At full speed, and read slowly, so that the streamer waits for room in
    # its pipe many times.
    for extra in ([], ["--limit-rate", "1M"]):
        rc, _, err = curl("-v", "-o", out, *extra, BASE + "/info/file?" + path)
        assert rc == 0, err
        assert "< HTTP/1.1 200" in err, err
        assert re.search(r"< Content-Type: text/plain", err, re.I), err
        with open(out, "rb") as f:
            got = f.read()
        assert len(got) == 1 << 20, (extra, len(got))
        assert hashlib.sha256(got).hexdigest() == digest, extra
    assert app.alive()


def test_a_client_that_leaves_early_ends_the_streamer(appliance):
    app = appliance()
    path, _ = big_file(app, 8 << 20)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window: the body cannot hide in the socket buffers.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10)
    s.connect(("198.18.0.2", 80))
    s.sendall(b"GET /info/file?" + path.encode() + b" HTTP/1.1\r\nHost: 198.18.0.2\r\n\r\n")
    got = b""
    while len(got) < 4096:
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    assert stream_tasks() == 1
    s.close()
    # The connection's next write fails, it closes the pipe, and the
    # streamer's next write ends it: long before its 60 s write limit.
    deadline = time.monotonic() + 20
    while stream_tasks() and time.monotonic() < deadline:
        time.sleep(0.2)
    assert stream_tasks() == 0
    assert app.alive()


def attr_escaped(text):
    for c, e in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&#39;")):
        text = text.replace(c, e)
    return text


class _Inputs(html.parser.HTMLParser):
    """The value of every input field by name, entities decoded as a browser
    decodes them."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.values = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and "name" in a and a.get("type") != "radio":
            self.values.setdefault(a["name"], a.get("value"))


def form_values(page):
    p = _Inputs()
    p.feed(page)
    return p.values


@pytest.mark.parametrize("value", [v[:64] for v in HOSTILE], ids=range(len(HOSTILE)))
def test_a_hostile_form_value_is_saved_and_shown_back_escaped(appliance, value):
    romfs = build_romfs()
    app = appliance(romfs=romfs)
    form = "action=set&sys_name=" + urllib.parse.quote(value, safe="")
    status, _, body = get("/security/snmp.html", "-d", form)
    assert status.startswith("HTTP/1.1 200"), status
    assert b"Parameters have been changed." in body, body
    with open(app.path("/etc/params.dat"), encoding="utf-8") as f:
        saved = f.read()
    assert re.search(r"^ *sys_name = (.*)$", saved, re.M).group(1) == value, saved
    # Shown back: the field holds the value as typed, nothing of it is markup.
    status, _, body = get("/security/snmp.html")
    assert status.startswith("HTTP/1.1 200"), status
    page = body.decode()
    assert form_values(page)["sys_name"] == value
    field = re.search(r'name="sys_name" value="([^"]*)"', page).group(1)
    assert field == attr_escaped(value), field
    if "<" in value:
        assert value not in page
    assert "<img src=x" not in page and "<svg" not in page
    # What the browser posts back is the same value: nothing changes.
    values = form_values(page)
    back = "action=set&sys_name=" + urllib.parse.quote(values["sys_name"], safe="")
    status, _, body = get("/security/snmp.html", "-d", back)
    assert status.startswith("HTTP/1.1 200"), status
    assert form_values(body.decode())["sys_name"] == value
    with open(app.path("/etc/params.dat"), encoding="utf-8") as f:
        assert f.read() == saved
    assert app.alive()
