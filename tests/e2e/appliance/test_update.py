"""The whole appliance's firmware update: an administrator uploads a file
made by tools/mkupdate through the web page with curl from the peer
namespace; the appliance writes it behind the update word, ends with exit
code 2 and starts again on the same root."""

import os
import re
import subprocess
import time

import conftest as cf
from conftest import wait_until, words

MAKER = os.path.join(cf.SOURCE, "tools", "mkupdate", "mkupdate.py")
BASE = "http://%s" % cf.APP_IP
ADMIN_PWD = "secret-admin-1"
# Sessions on: every page below needs the administrator's login.
LOGIN = {"sessKeys": "on", "admin_pwd": ADMIN_PWD}
BS_UPDATE = bytes.fromhex("A0FFFFF0")


def curl(a, *args, timeout=30):
    """curl in the peer namespace: (exit status, body as text, stderr)."""
    r = subprocess.run(a.ns.exec_args(a.ns.peer, "curl", "-s", "--max-time", str(timeout),
                                      *args),
                       capture_output=True, timeout=timeout + 10)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def login(a, jar):
    """Logs in as the administrator; the session cookie lands in jar."""
    rc, _, err = curl(a, "-v", "-c", jar, "-d", "action=set&name=Admin&pwd=" + ADMIN_PWD,
                      BASE + "/index.html")
    assert rc == 0, err
    assert re.search(r"^< set-cookie: SessKey=", err, re.I | re.M), err[-2000:]


def test_whole_update_ends_with_2_and_the_appliance_runs_again(appliance, tmp_path):
    a = appliance(params=LOGIN)
    # The first start's key pair is made by a task that reads no stop
    # message: the restart would wait for it.
    a.wait_pair()
    # The first client confirmed the running system.
    assert wait_until(lambda: words(a, "/dev/mtdblock0") == "a0fff000", cf.limit(10))
    assert words(a, "/dev/mtdblock1") == "a0ff0000"
    image = tmp_path / "u.bin"
    subprocess.run(["/usr/bin/python3", MAKER, "-o", str(image), "--type", "RTFS",
                    "--version", "20.1.17", "--compat", "295:1.0",
                    "--payload-size", "1048576"], check=True, stdout=subprocess.DEVNULL)
    jar = str(tmp_path / "jar")
    login(a, jar)

    rc, page, err = curl(a, "-b", jar, "-F", "file=@%s;filename=u.bin" % image,
                         BASE + "/maintenance/updatecheck.html", timeout=int(cf.limit(60)))
    assert rc == 0, err
    assert "Update file is verified. Please wait..." in page, page
    assert re.search(r'content="2; url=[^"]*/maintenance/updater(_en)?\.html"', page), page
    # The state text until the end: written (100 %), then the restart
    # takes the web server away.
    seen = []
    deadline = time.monotonic() + cf.limit(60)
    while time.monotonic() < deadline and a.proc.poll() is None:
        rc, text, _ = curl(a, "-b", jar, BASE + "/maintenance/updatestate.html", timeout=10)
        if rc != 0:
            break
        seen.append(text)
        if "|18|100|" in text:
            break
        time.sleep(0.05)
    assert any(t.endswith("|18|100|\r\n\r\n") for t in seen), seen[-5:]
    assert a.wait_exit(cf.limit(60)) == 2, a.output()[-3000:]
    # The image behind the update word; the running system's word as it was.
    dev = a.read("/dev/mtdblock1", "rb")
    assert dev[:4] == BS_UPDATE, dev[:4].hex()
    assert dev[4:] == image.read_bytes()
    assert words(a, "/dev/mtdblock0") == "a0fff000"

    # Started again on the same root (the boot loader's choice is not
    # simulated): the USB and web servers serve, and the first client
    # leaves the update word for the boot loader.
    a.start()
    life, kickoff, _, crashes = cf.banner(a.output())
    assert (life, kickoff, crashes) == (2, 1, 0)
    a.usbcli("hello")
    assert a.read("/dev/mtdblock1", "rb")[:4] == BS_UPDATE
    assert words(a, "/dev/mtdblock0") == "a0fff000"
    login(a, str(tmp_path / "jar2"))
    assert a.stop() == 0, a.output()[-2000:]
