"""The whole appliance process: reached from the peer namespace with the
project's USB client, curl and the net-snmp tools; its starts, its ends and
their exit codes."""

import json
import os
import signal
import socket
import subprocess
import time

import pytest

import conftest as cf

SYS_NAME = "1.3.6.1.2.1.1.5.0"
SYS_DESCR = "1.3.6.1.2.1.1.1.0"


def enterprise():
    return "1.3.6.1.4.1." + os.environ.get("APPLIANCE_SNMP_ENTERPRISE", "32473")


def json_lines(text):
    return [json.loads(l) for l in text.splitlines() if l.startswith("{")]


def device_list(a):
    return json_lines(a.usbcli("list").stdout)[1:]


def wait_until(check, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def moni_text(a):
    """Every monitoring log file under the root, and the output."""
    text = a.output()
    for folder, _, files in os.walk(a.path("/var/moni")):
        for name in files:
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
    return text


# The monitoring log with its "System status" category.
MONI = {"monitoring": "on", "moniflags": "2"}


def words(a, device):
    return a.read(device, "rb")[:4].hex()


# ---- reach from the peer side


def test_usb_reach_devices_transfer_and_plug(appliance):
    a = appliance()
    assert a.usbcli("hello").returncode == 0
    info = json_lines(a.usbcli("info").stdout)
    assert any(d.get("ports") == 20 for d in info), info
    devs = device_list(a)
    assert sorted(d["port"] for d in devs) == [1, 2, 3], devs
    loop = [d for d in devs if d["port"] == 1][0]
    r = a.usbcli("loop", str(loop["slot"]), "1", "0x01", "0x81", str(1 << 20))
    assert [l.get("match") for l in json_lines(r.stdout)] == [True], r.stdout
    assert a.usbcli("release", str(loop["slot"]), "1").returncode == 0
    # A device plugged while running is listed within a second.
    assert a.simctl("plug", "id=k4", "model=hid", "port=4").returncode == 0
    assert wait_until(lambda: 4 in [d["port"] for d in device_list(a)], 1.0, 0.1)


def test_usb_unplug_of_a_connected_device_sends_notice_17(appliance):
    a = appliance()
    slot = [d for d in device_list(a) if d["port"] == 1][0]["slot"]
    held = subprocess.Popen(
        ["ip", "netns", "exec", a.ns.peer, cf.USBCLI, "--host", cf.APP_IP,
         "connect", "--hold", "--seconds", "5", str(slot), "1"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(1.0)
        assert a.simctl("unplug", "id=loop1").returncode == 0
        out, _ = held.communicate(timeout=15)
    finally:
        if held.poll() is None:
            held.kill()
            held.wait()
    assert any(d.get("notice") == 17 for d in json_lines(out)), out


def test_tls_identity_is_the_pair_made_at_the_first_start(appliance):
    a = appliance()
    cert = a.path("/etc/certs/cert_srv.pem")
    # The pair is generated in the background after the first start.
    assert wait_until(lambda: os.path.exists(cert), 120, 0.5), "no device certificate"
    sslport = a.params().get("dsv_sslport", "9443")
    deadline = time.monotonic() + 60
    while True:
        r = a.ns.peer_run("curl", "-v", "-m", "10", "--cacert", cert,
                          "https://%s:%s/" % (cf.APP_IP, sslport))
        # The listener changes over to the new pair once it exists.
        if "SSL certificate verify ok" in r.stderr or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert "SSL certificate verify ok" in r.stderr, r.stderr
    assert r.returncode in (52, 56), (r.returncode, r.stderr)
    san = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", cert],
                         capture_output=True, text=True).stdout
    assert cf.APP_IP in san, san


def test_snmp_reach_get_walk_and_set(appliance):
    a = appliance()
    r = a.snmp("snmpget", "-Oqv", SYS_NAME)
    assert r.returncode == 0, r.stderr
    default_name = r.stdout.strip().strip('"')
    assert default_name
    r = a.snmp("snmpget", "-Oqv", SYS_DESCR)
    assert r.returncode == 0 and r.stdout.strip(), r.stderr
    r = a.snmp("snmpwalk", "-On", enterprise())
    assert r.returncode == 0 and r.stdout.count("\n") > 100, r.stderr
    # sys_name through the parameter MIB: saved and shown to USB clients.
    oid = [l.split()[0] for l in r.stdout.splitlines() if l.startswith("." + enterprise())
           and l.split()[0].endswith(".2.5.1.0")]
    assert oid, "no sys_name object"
    r = a.snmp("snmpset", oid[0], "s", "ByTheWire")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: a.params().get("sys_name") == "ByTheWire", 5)
    assert "ByTheWire" in a.usbcli("name").stdout


def test_bad_input_leaves_the_servers_serving(appliance):
    a = appliance()
    # One garbage frame on the USB server's plain port.
    a.ns.peer_run("/usr/bin/python3", "-c", """
import socket, sys
s = socket.create_connection((sys.argv[1], 9200), timeout=5)
s.sendall(bytes(range(256)) * 4)
s.settimeout(3)
try:
    s.recv(100)
except OSError:
    pass
""", cf.APP_IP)
    # One malformed SNMP packet: a sequence whose length runs past its end.
    a.ns.peer_run("/usr/bin/python3", "-c", """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(bytes.fromhex("30ff020101040670"), (sys.argv[1], 161))
""", cf.APP_IP)
    assert a.usbcli("hello").returncode == 0
    assert a.snmp("snmpget", "-Oqv", SYS_NAME).returncode == 0
    assert a.proc.poll() is None


# ---- starts


def test_first_and_second_start(appliance):
    a = appliance()
    life, kickoff, _, _ = cf.banner(a.output())
    assert (life, kickoff) == (1, 0)
    assert os.path.exists(a.path("/var/alive"))
    cert = a.path("/etc/certs/cert_srv.pem")
    assert wait_until(lambda: os.path.exists(cert), 120, 0.5)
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
    assert wait_until(lambda: words(a, "/dev/mtdblock0") == "a0fff000", 5)
    assert words(a, "/dev/mtdblock1") == "a0ff0000"
    a.usbcli("hello")
    assert (words(a, "/dev/mtdblock0"), words(a, "/dev/mtdblock1")) == ("a0fff000", "a0ff0000")


# ---- the link


def test_cable_out_and_in_are_logged(appliance):
    a = appliance(params=MONI)
    a.ns.cable(False)
    assert wait_until(lambda: "network link is down" in moni_text(a), 5)
    a.ns.cable(True)
    assert wait_until(lambda: "network link is up" in moni_text(a), 5)


# ---- ends and exit codes


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_with_0(appliance, sig):
    a = appliance(params=MONI)
    a.signal(sig)
    assert a.wait_exit(6) == 0
    assert not os.path.exists(a.path("/var/alive"))
    assert "has shut down (type of shutdown = 0)" in moni_text(a)


@pytest.mark.parametrize("action,params_left", [(10, True), (9, False)])
def test_snmp_reset_ends_with_0(appliance, action, params_left):
    a = appliance()
    r = a.snmp("snmpset", enterprise() + ".2.8.1.0", "i", str(action))
    assert r.returncode == 0, r.stderr
    assert a.wait_exit(6) == 0, a.output()[-2000:]
    assert os.path.exists(a.path("/etc/params.dat")) == params_left


def test_sigterm_during_the_link_wait_ends_with_0(appliance):
    a = appliance(start=False)
    a.ns.cable(False)
    a.start(wait=False)
    assert a.wait_for("alive on eth0", 30) or a.proc.poll() is None
    a.signal(signal.SIGTERM)
    assert a.wait_exit(10) == 0, a.output()[-2000:]


def test_reset_button_ends_with_2(appliance):
    a = appliance()
    with open(a.path("/dev/button0"), "w") as f:
        f.write("1")
    assert a.wait_exit(10) == 2, a.output()[-2000:]
    assert not os.path.exists(a.path("/etc/params.dat"))


def test_model_294_without_link_powers_off_with_3(appliance):
    a = appliance(model=294)
    a.ns.cable(False)
    time.sleep(1.5)
    r = a.board("ticks +78001")
    assert r.returncode == 0, r.stdout + r.stderr
    assert a.wait_exit(10) == 3, a.output()[-2000:]
    addrs = subprocess.run(["ip", "-n", a.ns.app, "-4", "addr", "show", "eth0"],
                           capture_output=True, text=True).stdout
    assert cf.APP_IP in addrs


def test_crash_is_counted_at_the_next_start(appliance):
    a = appliance()
    a.signal(signal.SIGSEGV)
    a.wait_exit(10)
    assert os.path.exists(a.path("/var/alive"))
    a.start()
    _, _, _, crashes = cf.banner(a.output())
    assert crashes == 1
    assert a.read("/var/crashes").strip() == "1"
