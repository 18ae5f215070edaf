"""The whole appliance's starts: first and second start, the boot
confirmation, the link."""

import os
import subprocess

import pytest

import conftest as cf
from conftest import MONI, display, moni_text, wait_until, words


# ---- starts


def test_first_and_second_start(appliance):
    a = appliance()
    life, kickoff, _, _ = cf.banner(a.output())
    assert (life, kickoff) == (1, 0)
    assert os.path.exists(a.path("/var/alive"))
    a.wait_pair()
    cert = a.path("/etc/certs/cert_srv.pem")
    finger = lambda: subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                                    capture_output=True, text=True).stdout
    first = finger()
    assert a.stop() == 0
    a.start()
    life, kickoff, _, _ = cf.banner(a.output())
    assert (life, kickoff) == (2, 1)
    assert finger() == first
    assert a.stop() == 0
    text = moni_text(a)
    assert "InfoUp__2" in text and "InfoDown2" in text


def test_boot_is_confirmed_by_the_first_client_only(appliance):
    a = appliance(start=False)
    assert (words(a, "/dev/mtdblock0"), words(a, "/dev/mtdblock1")) == ("a0ffff00", "a0fff000")
    a.start()  # waiting for the start is itself the first client (hello)
    assert wait_until(lambda: words(a, "/dev/mtdblock0") == "a0fff000", cf.limit(10))
    assert words(a, "/dev/mtdblock1") == "a0ff0000"
    a.usbcli("hello")
    assert (words(a, "/dev/mtdblock0"), words(a, "/dev/mtdblock1")) == ("a0fff000", "a0ff0000")


# ---- USB port power at start


def lines_on(a):
    """The power lines the simulated board has switched on."""
    for line in a.read("/sim/gpio.state").splitlines():
        if line.startswith("lines on:"):
            return {int(w) for w in line.split(":", 1)[1].split() if w.isdigit()}
    return set()


class TestPortPowerAtStart:
    """The USB server waits for the GPIO task's LED test, however long, and
    then has every port switched on from its power parameter (on by
    default); a device plugged afterwards is served."""

    @pytest.mark.parametrize("model,ports", [(294, 8), (295, 20)])
    def test_every_port_on_and_a_plugged_device_enumerates(self, appliance, model, ports):
        a = appliance(model=model)
        assert wait_until(lambda: set(range(ports)) <= lines_on(a), cf.limit(20)), \
            (lines_on(a), a.output()[-2000:])
        assert "no GPIO device ready" not in a.output()
        r = a.simctl("plug", "id=late", "model=loop", "port=%d" % ports)
        assert r.stdout.startswith("ok"), (r.stdout, r.stderr)
        assert wait_until(lambda: any(d["port"] == ports for d in cf.device_list(a)), cf.limit(10)), \
            cf.device_list(a)


# ---- the time base of the monitoring records


ZONE = "CET-1CEST,M3.5.0,M10.5.0"  # the default `ntp_tzone`, "CET/CEST (EU)"


def local_now(tz):
    """Day of the month and seconds of the day under the TZ text tz."""
    out = subprocess.run(["date", "+%d %H %M %S"], env=dict(os.environ, TZ=tz),
                         capture_output=True, text=True, check=True).stdout.split()
    d, h, m, sec = (int(w) for w in out)
    return d, h * 3600 + m * 60 + sec


def record_times(a):
    """(day, seconds of the day, line) of every monitoring line and system
    record under the root."""
    import re
    times = []
    for folder, _, files in os.walk(a.path("/var/moni")):
        for name in files:
            with open(os.path.join(folder, name), errors="replace") as f:
                for line in f:
                    m = (re.match(r"^ (\d\d) (\d\d):(\d\d):(\d\d) \|", line)
                         or re.search(r";(\d\d)\.\d\d\.\d\d (\d\d):(\d\d):(\d\d);", line))
                    if m:
                        d, h, mi, sec = (int(g) for g in m.groups())
                        times.append((d, h * 3600 + mi * 60 + sec, line.strip()))
    return times


class TestMoniTimeBase:
    """Every monitoring record carries the local time of the zone in
    `ntp_tzone`, from the first line of the start on: the lines written
    before the time task runs as well as the later ones."""

    def test_early_and_late_records_in_local_time(self, appliance):
        a = appliance(params={"monitoring": "on", "moniflags": "31", "ntp_server": cf.PEER_IP})
        # A line of the hot-plug watcher, long after the time task started.
        assert wait_until(lambda: "has been connected to USB port" in moni_text(a), cf.limit(20)), moni_text(a)
        day, now = local_now(ZONE)
        times = record_times(a)
        assert any("Parameter:" in t[2] for t in times), times
        assert any("InfoUp__2" in t[2] for t in times), times
        for d, sec, line in times:
            # Written within the last minutes of local time (the day before
            # only across midnight).
            assert (now - sec) % 86400 < cf.limit(120), (line, now)
            assert d == day or sec > now, (line, day)


# ---- the link


def test_cable_out_and_in_are_logged_and_shown(appliance):
    a = appliance(params=MONI)
    a.ns.cable(False)
    assert wait_until(lambda: "network link is down" in moni_text(a), cf.limit(10))
    assert wait_until(lambda: '"E.5." blink' in display(a), cf.limit(5)), display(a)
    a.ns.cable(True)
    assert wait_until(lambda: "network link is up" in moni_text(a), cf.limit(10))
    assert wait_until(lambda: '"E.5."' not in display(a), cf.limit(5)), display(a)


# ---- the SD card


def test_card_inserted_before_the_start_and_removed(appliance):
    a = appliance()
    card = a.path("/sim/sd/card")
    assert wait_until(lambda: os.path.exists(os.path.join(card, "params.dat")), cf.limit(10))
    label = subprocess.run(["blkid", "-p", "-s", "LABEL", "-o", "value", a.path("/dev/mmcblk0p1")],
                           capture_output=True, text=True).stdout.strip()
    assert label == "DS20_SD"
    assert a.simctl("sd", "remove").returncode == 0
    assert wait_until(lambda: '"E.4." blink' in display(a), cf.limit(1)), display(a)
