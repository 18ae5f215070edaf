"""The product's pages end to end: the appliance binary in the appliance
namespace, curl in the peer namespace. Login and sessions across restarts,
the access check, the state-change rule, the upload gate and paths that
try to leave the template root."""

import os
import re
import time

from conftest import curl

BASE = "http://198.18.0.2"
ADMIN_PWD = "secret-admin-1"
LOGIN = {"sessKeys": "on", "admin_pwd": ADMIN_PWD}


def head_of(err):
    """The response head lines curl -v printed ("< ..."), lower-cased names."""
    lines = {}
    status = ""
    for line in err.splitlines():
        if not line.startswith("< "):
            continue
        line = line[2:].strip()
        if line.startswith("HTTP/"):
            status = line
            lines = {}
        elif ":" in line:
            k, v = line.split(":", 1)
            lines[k.strip().lower()] = v.strip()
    return status, lines


def get(path, *args):
    rc, body, err = curl("-v", *args, BASE + path)
    status, head = head_of(err)
    return status, head, body


def login(jar, pwd=ADMIN_PWD, *args):
    rc, body, err = curl("-v", "-c", jar, "-d",
                         "action=set&name=Admin&pwd=" + pwd, *args,
                         BASE + "/index.html")
    return head_of(err)


def test_login_gives_a_cookie_that_opens_the_pages(appliance, tmp_path):
    app = appliance(params=LOGIN)
    jar = str(tmp_path / "jar")
    # Without a session a user page sends to the login.
    status, head, _ = get("/start.html")
    assert status.startswith("HTTP/1.1 302"), status
    assert head["location"] == "/index.html"
    status, head = login(jar)
    assert status.startswith("HTTP/1.1 302"), status
    assert head["location"] == "/start.html"
    assert re.fullmatch(r"SessKey=[0-9A-Za-z]{16}; PATH=/; HttpOnly; "
                        r"SameSite=Lax", head["set-cookie"]), head
    # With it the page is reached; the login is not asked for again.
    status, head, _ = get("/start.html", "-b", jar)
    assert status.startswith("HTTP/1.1 200"), status
    status, head, _ = get("/network/dns.html", "-b", jar)
    assert status.startswith("HTTP/1.1 200"), status
    # A wrong password opens nothing.
    status, head = login(str(tmp_path / "jar2"), "wrong")
    assert "set-cookie" not in head
    assert app.alive()


def test_a_warm_restart_keeps_the_login_a_cold_one_does_not(appliance,
                                                            tmp_path):
    app = appliance(params=LOGIN)
    jar = str(tmp_path / "jar")
    status, head = login(jar)
    assert "set-cookie" in head, status
    assert app.stop() == 0
    saved = app.path("/var/sessions.raw")
    assert os.stat(saved).st_size == 824
    assert os.stat(saved).st_mode & 0o777 == 0o600
    app.start(kickoff=1)
    status, _, _ = get("/start.html", "-b", jar)
    assert status.startswith("HTTP/1.1 200"), status  # past the check
    assert app.stop() == 0
    app.start(kickoff=0)
    status, head, _ = get("/start.html", "-b", jar)
    assert status.startswith("HTTP/1.1 302"), status
    assert head["location"] == "/index.html"
    assert not os.path.exists(saved) or app.alive()


def test_state_changes_only_by_a_post_from_the_own_pages(appliance):
    app = appliance()
    params = app.path("/etc/params.dat")
    before = open(params).read()
    status, _, _ = get("/network/dns.html?action=set&dns_primary=198.18.0.53")
    assert status.startswith("HTTP/1.1 403"), status
    status, _, _ = get("/maintenance/restart.cgi")
    assert status.startswith("HTTP/1.1 403"), status
    time.sleep(0.5)
    assert app.alive()
    assert open(params).read() == before
    form = "action=set&dns_primary=198.18.0.53"
    refused = (["-H", "Origin: http://evil.example"],
               ["-H", "Origin: null"],
               ["-H", "Origin: http://198.18.0.2:8080"],
               ["-H", "Referer: http://evil.example/page.html"],
               ["-H", "Sec-Fetch-Site: cross-site"])
    for extra in refused:
        status, _, _ = get("/network/dns.html", "-d", form, *extra)
        assert status.startswith("HTTP/1.1 403"), (extra, status)
    assert open(params).read() == before
    # The same fields from curl or the device's own page reach the row's
    # handler, which writes them.
    for extra in ([], ["-H", "Origin: http://198.18.0.2"]):
        status, _, _ = get("/network/dns.html", "-d", form, *extra)
        assert status.startswith("HTTP/1.1 200"), (extra, status)
    assert "198.18.0.53" in open(params).read()


def _moni_log(app):
    d = app.path("/var/moni/monitor")
    text = ""
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        with open(os.path.join(d, name), errors="replace") as f:
            text += f.read()
    return text


def test_paths_stay_under_the_template_root(appliance):
    app = appliance(params={"monitoring": "on", "moniflags": "16"})
    for path in ("/../etc/params.dat", "/%2e%2e/etc/params.dat",
                 "/._de./x", "/a/..%2f..", "/escape.txt",
                 "/unlisted.html", "/docs/..%2f..%2fsecret.txt"):
        status, _, body = get(path, "--path-as-is")
        assert status.startswith("HTTP/1.1 404"), (path, status)
        assert b"never served" not in body
    status, _, body = get("/style.css")
    assert status.startswith("HTTP/1.1 200"), status
    assert body == b"body { color: black; }\n"
    status, _, body = get("/docs/")
    assert status.startswith("HTTP/1.1 200"), status
    status, _, _ = get("/a%4")
    assert status.startswith("HTTP/1.1 400"), status
    # The visit line names the connection's kind.
    rc, _, err = curl("https://198.18.0.2/contact.html")
    assert rc == 0, err
    log = _moni_log(app)
    assert re.search(r"198\.18\.0\.1 is visiting page /contact\.html "
                     r"\(\(SSL/TLS\)\)\.", log), log[-2000:]
    assert re.search(r"198\.18\.0\.1 is visiting page /style\.css \(\)\.",
                     log) is None  # raw files get no head variables


# The refused upload's size.
BODY_KB = 10 * 1024


def _rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def _fds(pid):
    d = "/proc/%d/fd" % pid
    out = []
    for n in os.listdir(d):
        try:
            out.append(os.readlink(os.path.join(d, n)))
        except OSError:
            pass
    return out


def test_an_upload_without_login_is_refused_before_its_body(appliance,
                                                            tmp_path):
    app = appliance(params=LOGIN)
    big = tmp_path / "image.bin"
    big.write_bytes(os.urandom(BODY_KB * 1024))
    # A first refused upload settles what any first connection costs (the
    # connection task's stack, the allocator's and a sanitizer's pools), so
    # that only what this body adds is measured below.
    small = tmp_path / "small.bin"
    small.write_bytes(os.urandom(64 * 1024))
    rc, _, err = curl("-v", "-F", "file=@%s" % small,
                      BASE + "/maintenance/updatecheck.html")
    assert head_of(err)[0].startswith("HTTP/1.1 302"), err[-2000:]
    rss = _rss_kb(app.pid)
    # At 1 MB/s the whole body would take ten seconds; the answer comes
    # long before it.
    rc, body, err = curl("-v", "--limit-rate", "1M", "-F", "file=@%s" % big, "-w",
                         "\nfirst-byte=%{time_starttransfer}",
                         BASE + "/maintenance/updatecheck.html", timeout=30)
    status, head = head_of(err)
    assert status.startswith("HTTP/1.1 302"), (status, err[-2000:])
    assert head["location"] == "/index.html"
    took = float(body.rsplit(b"first-byte=", 1)[1])
    assert took < 6.0, took
    tmp = app.path("/tmp/")
    assert not [f for f in _fds(app.pid) if f.startswith(tmp)], _fds(app.pid)
    # A body held in memory would add all of its BODY_KB; allocator and
    # sanitizer noise stays far below half of it.
    grown = _rss_kb(app.pid) - rss
    print("rss growth %d kB" % grown)
    assert grown < BODY_KB // 2, grown
