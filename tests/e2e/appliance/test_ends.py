"""The whole appliance's ends and their exit codes, and the crash count."""

import os
import signal
import subprocess
import time

import pytest

import conftest as cf
from conftest import MONI, enterprise, moni_text, wait_until


# The simulated board's request numbers (include/platform/gpio_driver.h).
GPIO_LINE_ON = 0x40040ac2
GPIO_LINE_OFF = 0x40040ac3


# ---- ends and exit codes


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_with_0(appliance, sig):
    a = appliance(params=MONI)
    a.wait_pair()
    a.signal(sig)
    assert a.wait_exit(cf.limit(6)) == 0
    assert not os.path.exists(a.path("/var/alive"))
    assert "has shut down (type of shutdown = 0)" in moni_text(a)


@pytest.mark.parametrize("action,params_left", [(10, True), (9, False)])
def test_snmp_reset_ends_with_0(appliance, action, params_left):
    a = appliance(params={"admin_pwd": "Initial123"})
    a.wait_pair()
    if action == 9:
        # The factory reset takes SNMPv3 with authentication.
        r = a.ns.peer_run("snmpset", "-v3", "-u", "Admin", "-l", "authNoPriv", "-a", "MD5",
                          "-A", "Initial123", "-t", "2", "-r", "1", cf.APP_IP,
                          enterprise() + ".2.8.1.0", "i", str(action))
    else:
        r = a.snmp("snmpset", enterprise() + ".2.8.1.0", "i", str(action))
    assert r.returncode == 0, r.stderr
    assert a.wait_exit(cf.limit(6)) == 0, a.output()[-2000:]
    assert os.path.exists(a.path("/etc/params.dat")) == params_left


def test_sigterm_during_the_link_wait_ends_with_0(appliance):
    a = appliance(start=False)
    a.ns.cable(False)
    a.start(wait=False)
    assert a.wait_for("alive on eth0", 30) or a.proc.poll() is None
    a.signal(signal.SIGTERM)
    # A key pair still being made holds the end for the whole stop limit.
    assert a.wait_exit(cf.limit(20)) == 0, a.output()[-2000:]


def test_reset_button_ends_with_2(appliance):
    a = appliance()
    with open(a.path("/dev/button0"), "w") as f:
        f.write("1")
    assert a.wait_exit(cf.limit(10)) == 2, a.output()[-2000:]
    assert not os.path.exists(a.path("/etc/params.dat"))


def test_model_294_without_link_powers_off_with_3(appliance):
    a = appliance(model=294, params=MONI)
    a.ns.cable(False)
    # The power-off time counts from the link loss the appliance saw.
    assert wait_until(lambda: "network link is down" in moni_text(a), cf.limit(10))
    # The board's requests up to the end ("ok req:words ..."), over one
    # connection: each answer takes what came since the last.
    ctl = a.board_ctl()
    try:
        assert ctl.command("gpio-log clear").startswith("ok")  # forget what came before
        assert ctl.command("ticks +78001") == "ok"
        log = ""
        deadline = time.monotonic() + cf.limit(10)
        while a.proc.poll() is None and time.monotonic() < deadline:
            try:
                log += ctl.command("gpio-log clear")[2:] + " "
            except (OSError, ConnectionError):
                break
            time.sleep(0.02)
    finally:
        ctl.close()
    assert a.wait_exit(cf.limit(10)) == 3, a.output()[-2000:]
    # The power-off pulse on line 31, on and off, before the ports go off.
    line31 = str(-(1 << 31))
    pulse = "%d:%s %d:%s" % (GPIO_LINE_ON, line31, GPIO_LINE_OFF, line31)
    # A poll may land between the two requests of the pulse: an empty
    # answer must not part them.
    log = " ".join(log.split())
    assert pulse in log, log
    assert "+++ GlobalReturnPOff +++" in a.output()
    addrs = subprocess.run(["ip", "-n", a.ns.app, "-4", "addr", "show", "eth0"],
                           capture_output=True, text=True).stdout
    assert cf.APP_IP in addrs


class TestCrashCounter:
    """The banner and the parameter `crashes` count crashes, not starts."""

    def test_crash_is_counted_at_the_next_start_only(self, appliance):
        a = appliance()
        a.signal(signal.SIGSEGV)
        a.wait_exit(cf.limit(10))
        assert os.path.exists(a.path("/var/alive"))
        a.start()
        _, _, crashed, crashes = cf.banner(a.output())
        assert (crashed, crashes) == (1, 1)
        assert a.read("/var/crashes").strip() == "1"
        assert a.params()["crashes"] == "1"
        # A clean end and a new start: still one crash.
        assert a.stop() == 0
        a.start()
        _, _, crashed, crashes = cf.banner(a.output())
        assert (crashed, crashes) == (0, 1)
        assert a.params()["crashes"] == "1"
