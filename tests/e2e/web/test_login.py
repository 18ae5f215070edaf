"""The login against the appliance binary, curl in the peer namespace,
posted as the login page's form posts it (action, name, pwd): guessing
from one address waits while others log in, the session cookie's flags
over HTTP and HTTPS, and logins that never lock the administrator out,
whichever path turns them on (start-up, parameter file upload, SNMPv3)."""

import concurrent.futures
import glob
import os
import re
import subprocess
import time

from conftest import curl

BASE = "http://198.18.0.2"
SBASE = "https://198.18.0.2"
ORIGIN = ("-H", "Origin: http://198.18.0.2")
ADMIN_PWD = "secret-admin-1"
LOGIN = {"sessKeys": "on", "admin_pwd": ADMIN_PWD,
         "monitoring": "on", "moniflags": "31"}
OTHER = "198.18.0.3"
WAIT = re.compile(r"Too many failed logins\. Please wait (\d+) seconds, "
                  r"then try again\.")
SNMP_ROOT = "1.3.6.1.4.1.32473"
# The shipped pages and catalogues.
ROMFS = os.environ.get("BUILD_ROMFS") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "romfs")


def head_of(err):
    """The response head lines curl -v printed, names lower-cased."""
    status, lines = "", {}
    for line in err.splitlines():
        if not line.startswith("< "):
            continue
        line = line[2:].strip()
        if line.startswith("HTTP/"):
            status, lines = line, {}
        elif ":" in line:
            k, v = line.split(":", 1)
            lines[k.strip().lower()] = v.strip()
    return status, lines


def login(pwd, base=BASE, *args):
    """One login as the page posts it, from the page's own origin:
    (status, head, body text)."""
    rc, body, err = curl("-v", "-H", "Origin: " + base, "-d",
                         "action=set&name=Admin&pwd=" + pwd, *args,
                         base + "/index.html")
    status, head = head_of(err)
    return status, head, body.decode(errors="replace")


def moni_lines(app, text):
    n = 0
    for name in glob.glob(app.path("/var/moni/monitor/*.log")):
        with open(name, errors="replace") as f:
            n += sum(1 for line in f if text in line)
    return n


def peer_interface():
    out = subprocess.run(["ip", "-o", "-4", "addr", "show"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if " 198.18.0.1/" in line:
            return line.split()[1]
    raise AssertionError(out)


def test_login_guess_delay_holds_the_guesser_not_the_others(appliance):
    app = appliance(params=LOGIN, romfs=ROMFS)
    subprocess.run(["ip", "addr", "replace", OTHER + "/24", "dev",
                    peer_interface()], check=True)
    for i in range(4):
        status, head, body = login("wrong%d" % i)
        assert status.startswith("HTTP/1.1 200"), status
        assert "The password is incorrect" in body
        assert not WAIT.search(body)
    # The fifth failure says the wait at once.
    status, head, body = login("wrong5")
    assert "The password is incorrect" in body
    assert WAIT.search(body).group(1) == "2", body
    # Guessing on, 16 at once: each is answered with the login page and a
    # wait (one that came after the wait was checked and set a longer one);
    # no connection is held for the wait.
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda i: login("guess%d" % i), range(16)))
    for status, head, body in answers:
        assert status.startswith("HTTP/1.1 200"), status
        assert WAIT.search(body), body
        assert "set-cookie" not in head
    # Another address logs in meanwhile.
    status, head, body = login(ADMIN_PWD, BASE, "--interface", OTHER)
    assert status.startswith("HTTP/1.1 302"), (status, body)
    assert "set-cookie" in head
    # Waited out, the right password opens.
    for _ in range(8):
        status, head, body = login(ADMIN_PWD)
        waiting = WAIT.search(body)
        if not waiting:
            break
        assert "set-cookie" not in head
        time.sleep(int(waiting.group(1)) + 0.5)
    assert status.startswith("HTTP/1.1 302"), (status, body)
    assert "set-cookie" in head
    # 21 and more tries, one monitoring-log line for the episode.
    assert moni_lines(app, "further attempts from it wait.") == 1
    assert moni_lines(app, "failed attempts from 198.18.0.1,") == 1, \
        open(glob.glob(app.path("/var/moni/monitor/*.log"))[0]).read()
    assert app.alive()


def test_session_cookie_flags_http_and_https(appliance):
    appliance(params=LOGIN, romfs=ROMFS)
    cases = [(BASE, False), (SBASE, True)]
    for base, secure in cases:
        status, head, body = login(ADMIN_PWD, base)
        assert status.startswith("HTTP/1.1 302"), (base, status, body)
        cookie = head["set-cookie"]
        flags = [f.strip() for f in cookie.split(";")[1:]]
        assert re.fullmatch(r"SessKey=[0-9A-Za-z]{16}", cookie.split(";")[0])
        assert "HttpOnly" in flags, cookie
        assert ("Secure" in flags) == secure, cookie


def test_sess_keys_guard_every_path_start_up(appliance):
    # A parameter file that asks for logins without an administrator
    # password: the pages stay open, as without the line.
    app = appliance(params={"sessKeys": "on", "monitoring": "on"},
                    romfs=ROMFS)
    rc, body, err = curl("-v", BASE + "/security/http.html")
    status, head = head_of(err)
    assert status.startswith("HTTP/1.1 200"), status
    assert "login stays off (parameter file)" in app.output()
    with open(app.path("/etc/params.dat")) as f:
        assert re.search(r"^ *sessKeys = off$", f.read(), re.M)


def test_sess_keys_guard_every_path_upload(appliance, tmp_path):
    app = appliance(params={"monitoring": "on"}, romfs=ROMFS)
    upload = tmp_path / "params.dat"
    upload.write_text(" sessKeys = on\n sys_contact = Eve\n")
    # As the backup page's form posts it: one file field "file".
    rc, body, err = curl("-v", *ORIGIN, "-F", "file=@%s" % upload,
                         BASE + "/maintenance/setparams.cgi")
    body = body.decode(errors="replace")
    status, head = head_of(err)
    assert status.startswith("HTTP/1.1 200"), status
    assert ("Login cannot be turned on while the administrator password "
            "is empty.") in body, body
    assert "Parameters are changed. Please wait." in body
    # The other line counts; the pages stay open.
    with open(app.path("/etc/params.dat")) as f:
        saved = f.read()
    assert re.search(r"^ *sys_contact = Eve$", saved, re.M), saved
    assert re.search(r"^ *sessKeys = off$", saved, re.M), saved
    status, _ = head_of(curl("-v", BASE + "/security/http.html")[2])
    assert status.startswith("HTTP/1.1 200"), status
    assert moni_lines(app, "login stays off (uploaded parameter file)") == 1


def test_sess_keys_guard_every_path_snmpv3(appliance):
    # Logins on, the administrator's password also the SNMPv3 user's.
    app = appliance(params=LOGIN, romfs=ROMFS)
    time.sleep(1)
    base = ["-v3", "-u", "Admin", "-l", "authNoPriv", "-a", "MD5", "-A",
            ADMIN_PWD, "-t", "3", "-r", "1", "198.18.0.2"]
    oid = SNMP_ROOT + ".2.41.12.0"
    got = subprocess.run(["snmpget"] + base + [oid], capture_output=True,
                         text=True)
    assert got.returncode == 0, got.stderr
    # Emptying it is refused, and nothing changes.
    out = subprocess.run(["snmpset"] + base + [oid, "s", ""],
                         capture_output=True, text=True)
    assert out.returncode != 0, out.stdout
    assert "wrongLength" in out.stderr, out.stderr
    status, head, body = login(ADMIN_PWD)
    assert status.startswith("HTTP/1.1 302"), (status, body)
    assert app.alive()


# Guessing limits through the attacker's own path: the login page's form
# from many addresses of the peer, and SNMPv3 with a wrong pass phrase.
USER_PWD = "user-pass-1"
LIMITS = dict(LOGIN, any_pwd=USER_PWD)
TOO_MANY = "Too many failed logins."


def post_login(source, name, pwd):
    """One login as the page posts it (action, name, pwd) from source, to
    the appliance's address of its family: (status, body)."""
    import http.client
    import urllib.parse
    host = "2001:db8::2" if ":" in source else "198.18.0.2"
    base = "[%s]" % host if ":" in host else host
    conn = http.client.HTTPConnection(host, 80, timeout=20,
                                      source_address=(source, 0))
    try:
        body = urllib.parse.urlencode([("action", "set"), ("name", name),
                                       ("pwd", pwd)])
        conn.request("POST", "/index.html", body, {
            "Content-Type": "application/x-www-form-urlencoded",
            "Origin": "http://" + base})
        r = conn.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        conn.close()


def add_peer_addresses(addrs):
    dev = peer_interface()
    for a in addrs:
        if ":" in a:
            cmd = ["ip", "-6", "addr", "add", a + "/64", "dev", dev, "nodad"]
        else:
            cmd = ["ip", "addr", "add", a + "/24", "dev", dev]
        subprocess.run(cmd, check=True)


def test_login_limit_per_account(appliance):
    appliance(params=LIMITS, romfs=ROMFS)
    me = "198.18.0.1"
    # The user's right password between the administrator's guesses.
    for i in range(4):
        status, body = post_login(me, "Admin", "wrong%d" % i)
        assert "The password is incorrect" in body and TOO_MANY not in body
        status, body = post_login(me, "User", USER_PWD)
        assert status == 302, (status, body)
    status, body = post_login(me, "Admin", "wrong5")
    assert WAIT.search(body).group(1) == "2", body
    # The administrator's wait holds: the right password is not checked;
    # the user still logs in.
    status, body = post_login(me, "Admin", ADMIN_PWD)
    assert status == 200 and TOO_MANY in body, (status, body)
    status, body = post_login(me, "User", USER_PWD)
    assert status == 302, (status, body)


def test_login_limit_many_addresses(appliance):
    app = appliance(params=LIMITS, romfs=ROMFS)
    # 70 IPv4 addresses, more than the counts the box keeps, and 70 IPv6
    # addresses of one /64.
    v4 = ["198.18.0.%d" % (100 + i) for i in range(70)]
    v6 = ["2001:db8::1:%x" % (100 + i) for i in range(70)]
    add_peer_addresses(v4 + v6)
    time.sleep(2)  # the IPv6 addresses usable

    def guess(source):
        status, body = post_login(source, "Admin", "guess")
        assert status == 200, (source, status)
        # A checked password says so; a waiting source hears the wait only.
        return "The password is incorrect" in body

    checked = 0
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        # One IPv6 guess each: the /64 is one source.
        checked6 = sum(pool.map(guess, v6))
        assert checked6 == 5, checked6
        for status, body in pool.map(
                lambda s: post_login(s, "Admin", ADMIN_PWD), v6[-3:]):
            assert status == 200 and TOO_MANY in body, (status, body)
        # Rounds over the IPv4 addresses, one guess each per round.
        for _ in range(5):
            checked += sum(pool.map(guess, v4))
        assert checked <= 70 * 5, checked
        # Every address waits now, the first ones too: the right password
        # is not checked.
        answers = list(pool.map(
            lambda s: post_login(s, "Admin", ADMIN_PWD), v4))
    for source, (status, body) in zip(v4, answers):
        assert status == 200 and TOO_MANY in body, (source, status, body)
    # A clean address logs in.
    status, body = post_login("198.18.0.1", "Admin", ADMIN_PWD)
    assert status == 302, (status, body)
    # A line per source's episode, not per try.
    assert moni_lines(app, "further attempts from it wait.") <= 71
    assert moni_lines(app, "Failed login: incorrect password") <= 70 * 5 + 5
    assert moni_lines(app, "failed attempts from 2001:db8::/64,") == 1
    assert app.alive()


def snmpget_v3(pwd, *extra, timeout=1):
    """snmpget of sysDescr as the administrator's SNMPv3 user: (exit
    status, stderr)."""
    got = subprocess.run(
        ["snmpget", "-v3", "-u", "Admin", "-l", "authNoPriv", "-a", "MD5",
         "-A", pwd, "-t", str(timeout), "-r", "0"] + list(extra) +
        ["198.18.0.2", "1.3.6.1.2.1.1.1.0"], capture_output=True, text=True)
    return got.returncode, got.stderr


def test_snmp_v3auth_limit(appliance):
    app = appliance(params=LIMITS, romfs=ROMFS)
    subprocess.run(["ip", "addr", "replace", OTHER + "/24", "dev",
                    peer_interface()], check=True)
    time.sleep(1)
    assert snmpget_v3(ADMIN_PWD)[0] == 0
    for i in range(5):
        rc, err = snmpget_v3("wrong-pass-%d" % i)
        assert rc != 0 and "Authentication failure" in err, err
    # The guesser waits: its requests go unanswered, the right pass phrase
    # too; another address is answered at once.
    started = time.monotonic()
    rc, err = snmpget_v3(ADMIN_PWD)
    assert rc != 0 and "Timeout" in err, err
    rc, err = snmpget_v3(ADMIN_PWD, "--clientaddr=" + OTHER)
    assert rc == 0, err
    # Waited out (2 s), the guesser is answered again.
    time.sleep(max(0, 2.2 - (time.monotonic() - started)))
    rc, err = snmpget_v3(ADMIN_PWD, timeout=3)
    assert rc == 0, err
    assert moni_lines(app, "failed SNMPv3 authentications from 198.18.0.1,") == 1
    assert app.alive()
