"""A factory reset ends every web session, whichever way it came: the
reset page posted as the browser posts it, the reset button, and SNMPv3
as the administrator. The administrator logs in (curl keeps the cookie),
the box is reset and starts again (warm, as the device restarts), the new
owner turns logins on with a new password on the web access page, and
the old cookie no longer opens a page."""

import os
import re
import subprocess
import time
import urllib.parse

import pytest

from conftest import curl
from page_form import filled, page_fields

BASE = "http://198.18.0.2"
ORIGIN = ("-H", "Origin: http://198.18.0.2")
OLD_PWD = "secret-admin-1"
NEW_PWD = "new-owner-22"
LOGIN = {"sessKeys": "on", "admin_pwd": OLD_PWD}
SNMP_ROOT = "1.3.6.1.4.1." + os.environ.get("APPLIANCE_SNMP_ENTERPRISE", "32473")
ROMFS = os.environ.get("BUILD_ROMFS") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "romfs")


def status_of(err):
    lines = [l[2:].strip() for l in err.splitlines() if l.startswith("< HTTP/")]
    return lines[-1] if lines else ""


def location_of(err):
    m = re.findall(r"^< location: *(\S+)", err, re.M | re.I)
    return m[-1] if m else ""


def login(jar, pwd):
    """The login page's form as the browser posts it; the cookie goes to jar."""
    rc, body, err = curl("-v", *ORIGIN, "-c", jar, "-d",
                         "action=set&name=Admin&pwd=" + urllib.parse.quote(pwd),
                         BASE + "/index.html")
    return status_of(err), location_of(err)


def opens(jar):
    """Whether the cookie in jar opens an administrator's page."""
    rc, body, err = curl("-v", "-b", jar, BASE + "/network/ipv4.html")
    return status_of(err).startswith("HTTP/1.1 200")


def reset_by_page(app, jar):
    rc, page, _ = curl("-b", jar, BASE + "/maintenance/reset.html")
    action, fields = page_fields(page.decode(errors="replace"), "/maintenance/reset.cgi")
    rc, body, _ = curl("-b", jar, *ORIGIN, "--data-binary",
                       urllib.parse.urlencode(filled(fields, {})), BASE + action)
    assert b"The device is restarting." in body, body[-2000:]
    return 0


def reset_by_button(app, jar):
    # The simulated board reads the button FIFOs from its start: made, then
    # the box started again (warm, so the session is still there).
    assert app.stop() == 0
    for i in range(4):
        os.mkfifo(app.path("/dev/button%d" % i))
    app.start(kickoff=1)
    assert opens(jar)
    fd = -1
    deadline = time.monotonic() + 20
    while fd < 0:
        try:
            fd = os.open(app.path("/dev/button0"), os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            assert time.monotonic() < deadline, app.output()[-3000:]
            time.sleep(0.05)
    os.write(fd, b"1")
    os.close(fd)
    # The press has no answer: the box takes it when its button task reads
    # the FIFO. The settings file going is the reset (the sessions end in
    # the same step), as the beep is for the user at the box.
    deadline = time.monotonic() + 20
    while os.path.exists(app.path("/etc/params.dat")):
        assert time.monotonic() < deadline, app.output()[-3000:]
        time.sleep(0.02)
    return 2  # the button asks for a reboot


def reset_by_snmp(app, jar):
    r = subprocess.run(["snmpset", "-v3", "-u", "Admin", "-l", "authNoPriv", "-a", "MD5",
                        "-A", OLD_PWD, "-t", "3", "-r", "1", "198.18.0.2",
                        SNMP_ROOT + ".2.8.1.0", "i", "9"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, (r.stdout, r.stderr)
    return 0


@pytest.mark.parametrize("reset", [reset_by_page, reset_by_button, reset_by_snmp],
                         ids=["page", "button", "snmpv3"])
def test_ResetEndsSessions_old_cookie_opens_nothing(appliance, tmp_path, reset):
    app = appliance(params=LOGIN, romfs=ROMFS)
    jar = str(tmp_path / "jar")
    status, where = login(jar, OLD_PWD)
    assert status.startswith("HTTP/1.1 302") and where == "/start.html", status
    assert opens(jar)
    code = reset(app, jar)
    # Until the process ends, the session no longer opens a page either
    # (when the box still answers at all).
    rc, body, err = curl("-v", "-b", jar, BASE + "/network/ipv4.html", timeout=5)
    assert rc != 0 or not status_of(err).startswith("HTTP/1.1 200"), status_of(err)
    assert app.proc.wait(timeout=60) == code, app.output()[-3000:]
    app.proc = None
    app._log.close()
    assert not os.path.exists(app.path("/etc/params.dat"))
    assert not os.path.exists(app.path("/var/sessions.raw"))

    # Started again by the system, warm; the harness gives the address again
    # so that the peer reaches the factory settings.
    with open(app.path("/etc/params.dat"), "w") as f:
        f.write("ip_addr = 198.18.0.2\nip_pfxlen = 24\n")
    app.start(kickoff=1)
    # The new owner turns logins on with a password of his own, on the web
    # access page as the browser sends it.
    rc, page, _ = curl(BASE + "/security/http.html")
    action, fields = page_fields(page.decode(errors="replace"))
    rc, body, err = curl("-v", *ORIGIN, "--data-binary",
                         urllib.parse.urlencode(filled(fields, {"sessKeys": "on",
                                                                "admin_pwd": NEW_PWD})),
                         BASE + (action or "/security/http.html"))
    assert status_of(err).startswith("HTTP/1.1 200"), status_of(err)
    with open(app.path("/etc/params.dat")) as f:
        assert re.search(r"^ *sessKeys = on$", f.read(), re.M)
    # The old cookie is sent to the login; the new owner's opens the pages.
    rc, body, err = curl("-v", "-b", jar, BASE + "/network/ipv4.html")
    assert status_of(err).startswith("HTTP/1.1 302"), status_of(err)
    assert location_of(err) == "/index.html"
    new_jar = str(tmp_path / "new")
    status, where = login(new_jar, NEW_PWD)
    assert where == "/start.html", status
    assert opens(new_jar)
