"""Configuration forms end to end: curl posts a form to the appliance
binary, the parameter file shows what was written."""

import os
import re
import subprocess
import time

from conftest import curl

BASE = "http://198.18.0.2"


def params_file(app):
    with open(app.path("/etc/params.dat")) as f:
        return f.read()


def test_a_form_writes_commits_and_saves(appliance):
    app = appliance()
    rc, body, _ = curl("-d", "action=set&dns_primary=198.18.0.53",
                       BASE + "/network/dns.html")
    assert rc == 0
    assert b"Parameters have been changed." in body, body
    assert "198.18.0.53" in params_file(app)


def test_a_form_without_accepted_fields_saves_nothing(appliance):
    app = appliance()
    before = os.stat(app.path("/etc/params.dat")).st_mtime_ns
    text = params_file(app)
    for form in ("action=set&crashes=5", "action=set&Dns_primary=198.18.0.54",
                 "action=show&dns_primary=198.18.0.54"):
        rc, body, _ = curl("-d", form, BASE + "/network/dns.html")
        assert rc == 0
        assert b"Parameters have been changed." not in body, form
    assert params_file(app) == text
    assert os.stat(app.path("/etc/params.dat")).st_mtime_ns == before


def test_a_form_from_another_site_changes_nothing(appliance):
    app = appliance()
    text = params_file(app)
    rc, body, err = curl("-v", "-H", "Origin: http://198.18.0.3", "-d",
                         "action=set&dns_primary=198.18.0.55",
                         BASE + "/network/dns.html")
    assert "< HTTP/1.1 403" in err
    assert params_file(app) == text


def ns_addresses(app, device):
    """(address, prefix, scope) of device in the appliance's namespace."""
    out = subprocess.run(["ip", "netns", "exec", app.ns.app, "ip", "-o", "-6",
                          "addr", "show", "dev", device],
                         capture_output=True, text=True, check=True).stdout
    found = []
    for m in re.finditer(r"inet6 ([0-9a-f:]+)/(\d+) scope (\w+)", out):
        scope = {"global": "Global", "link": "Link", "host": "Host",
                 "site": "Site"}.get(m.group(3), "Unknown")
        found.append((m.group(1), m.group(2), scope))
    return found


def test_ipv6_page_lists_the_interface_and_its_vlan(appliance):
    app = appliance(params={"ipvlan_on_1": "on", "ipvlan_id_1": "3",
                            "ipvlan_addr_1": "2001:db8:3::2",
                            "ipvlan_pfxlen_1": "64"})
    # The VLAN device and its address come with the network set-up.
    deadline = time.monotonic() + 30
    while ("2001:db8:3::2", "64", "Global") not in ns_addresses(app, "eth0.3"):
        assert time.monotonic() < deadline, "eth0.3 has no address"
        time.sleep(0.2)
    rc, body, _ = curl(BASE + "/network/ipv6.html")
    assert rc == 0
    page = body.decode()
    rows = re.findall(r"<p>addr (\S+) (\d+) (\w+) \[(\d*)\]</p>", page)
    own = [r[:3] for r in rows if r[3] == ""]
    vlan = [r[:3] for r in rows if r[3] == "3"]
    assert sorted(own) == sorted(ns_addresses(app, "eth0")), page
    assert ("2001:db8::2", "64", "Global") in own
    assert any(r[2] == "Link" and r[0].startswith("fe80:") for r in own)
    assert sorted(vlan) == sorted(ns_addresses(app, "eth0.3")), page
    assert ("2001:db8:3::2", "64", "Global") in vlan
    assert len(rows) == len(own) + len(vlan)
    counts = re.search(r"own=(\d+) total=(\d+) routes=(\d+)", page)
    assert counts, page
    assert int(counts.group(1)) == len(own)
    assert int(counts.group(2)) == len(rows)
    # The on-link route of the interface's prefix, through eth0 only.
    routes = re.findall(r"<p>route (\S+) (\S+) (\d+)</p>", page)
    assert int(counts.group(3)) == len(routes)
    assert ("2001:db8::", "::", "64") in routes, page
    assert not any(r[0].startswith("2001:db8:3:") for r in routes), page


def saved_params(app):
    values = {}
    for line in params_file(app).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            values[k.strip()] = v.strip()
    return values


def wait_for_exit(app, timeout=30):
    """The exit code of an appliance that ends on its own (a restart)."""
    rc = app.proc.wait(timeout=timeout)
    app.proc = None
    app._log.close()
    return rc


def test_ipv4_new_address_restarts_towards_it(appliance):
    app = appliance(params={"ip_dhcp": "off"})
    rc, body, _ = curl("-d", "action=set&ip_addr=198.18.0.3",
                       BASE + "/network/ipv4.html")
    assert rc == 0
    assert b"The device is restarting." in body, body
    # The return refresh goes to the new address.
    assert b"url=http://198.18.0.3/network/ipv4" in body, body
    assert wait_for_exit(app) == 0, app.output()[-6000:]
    saved = saved_params(app)
    assert saved["ip_addr"] == "198.18.0.3"
    assert saved["ip_setby"] == "http"


def test_ipv4_address_set_by_dhcp_becomes_http_without_dhcp(appliance):
    app = appliance(params={"ip_dhcp": "off", "ip_setby": "dhcp"})
    assert saved_params(app)["ip_setby"] == "dhcp"
    # The address stays; another field is accepted, so the form commits,
    # and the changed address source restarts the device.
    rc, body, _ = curl("-d", "action=set&ip_addr=198.18.0.2&dns_primary=198.18.0.53",
                       BASE + "/network/ipv4.html")
    assert rc == 0
    assert b"url=http://198.18.0.2/network/ipv4" in body, body
    assert wait_for_exit(app) == 0, app.output()[-6000:]
    saved = saved_params(app)
    assert saved["ip_setby"] == "http"
    assert saved["ip_addr"] == "198.18.0.2"
    assert saved["dns_primary"] == "198.18.0.53"


def test_ipv4_lease_times_from_dnsmasq(appliance, tmp_path):
    app = appliance(params={"ip_dhcp": "on"})
    # dnsmasq on the peer end leases the appliance its own address for 2 h.
    log = tmp_path / "dnsmasq.log"
    server = subprocess.Popen(
        ["/usr/sbin/dnsmasq", "-d", "-C", "/dev/null", "--port=0",
         "-i", app.ns.veth, "--bind-interfaces", "--user=root", "--no-ping",
         "--dhcp-range=198.18.0.2,198.18.0.2,255.255.255.0,2h",
         "--dhcp-leasefile=%s" % (tmp_path / "leases"),
         "--pid-file=%s" % (tmp_path / "dnsmasq.pid"),
         "--log-facility=%s" % log, "--log-dhcp"],
        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while True:
            rc, body, _ = curl(BASE + "/network/ipv4.html")
            if b"lease=[1]" in body:
                break
            assert time.monotonic() < deadline, (body, log.read_text()
                                                 if log.exists() else "")
            time.sleep(0.5)
        assert b"length=[  0/02/00]" in body, body
        assert b"got=[  0/00/0" in body, body
        assert "DHCPACK(%s) 198.18.0.2 " % app.ns.veth in log.read_text()
    finally:
        server.terminate()
        server.wait(timeout=10)
