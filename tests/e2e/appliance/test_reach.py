"""The whole appliance reached from the peer namespace with the project's
USB client, curl and the net-snmp tools."""

import os
import subprocess
import time

import conftest as cf
from conftest import (SYS_DESCR, SYS_NAME, device_list, enterprise, json_lines,
                      wait_until)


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
    assert wait_until(lambda: 4 in [d["port"] for d in device_list(a)], cf.limit(1), 0.1)


def test_usb_unplug_of_a_connected_device_sends_notice_17(appliance):
    a = appliance()
    slot = [d for d in device_list(a) if d["port"] == 1][0]["slot"]
    held = cf.Lines(subprocess.Popen(
        ["ip", "netns", "exec", a.ns.peer, cf.USBCLI, "--host", cf.APP_IP,
         "connect", "--hold", "--seconds", str(cf.limit(120)), str(slot), "1"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    try:
        # Unplugged once the client holds it: its first line is the
        # answer to its connect request.
        answer = held.wait(lambda l: l.startswith("{"), cf.limit(30))
        assert answer and json_lines(answer)[0]["error"] == 0, answer
        assert a.simctl("unplug", "id=loop1").returncode == 0
        notice = held.wait(lambda l: '"notice": 17' in l, cf.limit(30))
    finally:
        out = held.end()
    assert notice and json_lines(notice)[0]["port"] == 1, out


def test_tls_identity_is_the_pair_made_at_the_first_start(appliance):
    a = appliance()
    # The pair is generated in the background after the first start.
    a.wait_pair()
    cert = a.path("/etc/certs/cert_srv.pem")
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
    assert wait_until(lambda: a.params().get("sys_name") == "ByTheWire", cf.limit(10))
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
