"""Configuration forms end to end: curl posts a form to the appliance
binary, the parameter file shows what was written."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

import pytest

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


def test_monitoring_check_boxes_and_backup_now(appliance):
    # The page's template is the product's (the build's romfs).
    romfs = os.environ.get("BUILD_ROMFS", "")
    if not os.path.isdir(os.path.join(romfs, "templates", "device")):
        pytest.skip("BUILD_ROMFS not given")
    app = appliance(params={"monitoring": "on", "moniflags": "1",
                            "wdav_monion": "on"}, romfs=romfs)
    rc, body, _ = curl("-d", "action=set&MoniFlag_0=1&MoniFlag_4=1",
                       BASE + "/device/monitor.html")
    assert rc == 0
    assert b"Parameters have been changed." in body, body
    assert "moniflags" in params_file(app)
    line = [l for l in params_file(app).splitlines()
            if l.split("=")[0].strip() == "moniflags"]
    assert line and line[0].split("=")[1].strip() == "17", line

    folder = app.path("/var/moni/monitor")
    before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    rc, body, _ = curl("-d", "action=bupnow", BASE + "/device/monitor.html")
    assert rc == 0
    assert b"Backup monitoring data..." in body, body
    after = set(os.listdir(folder))
    assert after - before, (before, after)


LIGHTTPD_CONF = """server.modules = ("mod_auth", "mod_authn_file", "mod_webdav")
server.document-root = "{dir}/www"
server.upload-dirs = ("{dir}/upload")
server.bind = "198.18.0.1"
server.port = 80
server.username = "www-data"
server.groupname = "www-data"
webdav.activate = "enable"
webdav.is-readonly = "disable"
auth.backend = "plain"
auth.backend.plain.userfile = "{dir}/users"
auth.require = ("/" => ("method" => "basic", "realm" => "dav", "require" => "valid-user"))
"""


def last_error(path):
    rc, body, _ = curl(BASE + path)
    assert rc == 0
    m = re.search(r"<th>Last error</th><td>(.*?)</td>", body.decode(errors="replace"), re.S)
    assert m, body[:3000]
    return " ".join(m.group(1).split())


def wait_last_error(path, done, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        text = last_error(path)
        if done(text) or time.monotonic() > deadline:
            return text
        time.sleep(0.3)


def test_webdav_failures_say_why_and_a_success_clears_them(appliance, tmp_path):
    """A refused login and a backup over plain HTTP show their reason in
    words on the pages; an upload that then succeeds clears the failure."""
    romfs = os.environ.get("BUILD_ROMFS", "")
    if not os.path.isdir(os.path.join(romfs, "templates", "device")):
        pytest.skip("BUILD_ROMFS not given")
    # The server's user reaches its files: not under the test's own
    # owner-only directory.
    dav = pathlib.Path(tempfile.mkdtemp(prefix="dav-"))
    os.chmod(dav, 0o755)
    for d in ("www", "upload"):
        os.makedirs(dav / d)
    (dav / "users").write_text("davuser:dav-pass-1\n")
    (dav / "lighttpd.conf").write_text(LIGHTTPD_CONF.format(dir=dav))
    subprocess.run(["chown", "-R", "www-data:www-data", str(dav / "www"), str(dav / "upload")], check=True)
    server = subprocess.Popen(["lighttpd", "-D", "-f", str(dav / "lighttpd.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while curl("-o", "/dev/null", "http://198.18.0.1/")[0] != 0:
            assert time.monotonic() < deadline, "lighttpd did not start"
            time.sleep(0.1)
        app = appliance(params={"monitoring": "on", "moniflags": "1", "wdav_on": "on",
                                "wdav_monion": "on", "wdav_monidir": "moni",
                                "wdav_url": "198.18.0.1", "wdav_usr": "davuser",
                                "wdav_pwd": "wrong-pass", "wdav_bupdir": "backup"}, romfs=romfs)
        assert last_error("/device/monitor.html") == ""
        # A log upload with a password the server refuses.
        rc, body, _ = curl("-d", "action=bupnow", BASE + "/device/monitor.html")
        assert b"Backup monitoring data..." in body, body
        text = wait_last_error("/device/monitor.html", lambda t: "HTTP" in t)
        assert text.startswith("Error find path: the server refused the user name or password "
                               "(HTTP 401)"), text
        # A backup over plain HTTP does not start: the page says so at once
        # (no wait page), and its last error says it needs HTTPS (asked
        # again while the log upload still makes its passes).
        deadline = time.monotonic() + 60
        while True:
            rc, body, _ = curl("-d", "action=exportnow", BASE + "/maintenance/backup.html")
            assert b"Export to WebDAV..." not in body, body
            assert b"The export did not start" in body, body
            text = last_error("/maintenance/backup.html")
            if "HTTPS" in text or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert text.startswith("Error write files: a backup needs HTTPS: switch SSL on for the "
                               "WebDAV server"), text
        assert not os.path.exists(dav / "www" / "backup")
        # The right password through the servers page, then a log upload
        # that succeeds: no failure is shown any more.
        fields = ["action=set", "wdav_on=on", "wdav_url=198.18.0.1", "wdav_usr=davuser",
                  "wdav_pwd=dav-pass-1", "wdav_ssl=off", "syslogng=off", "syslogng_srv=",
                  "syslogng_port=514", "syslogng_ssl=off", "syslogng_ietf=on"]
        rc, body, _ = curl(*sum((["--data-urlencode", f] for f in fields), []), BASE + "/network/servers.html")
        assert b"Parameters have been changed." in body, body
        # An upload still making its passes refuses a second one (the page
        # comes back without the wait message): asked again until it starts.
        deadline = time.monotonic() + 60
        while True:
            rc, body, _ = curl("-d", "action=bupnow", BASE + "/device/monitor.html")
            if b"Backup monitoring data..." in body or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert b"Backup monitoring data..." in body, body
        assert wait_last_error("/device/monitor.html", lambda t: t == "") == "", app.output()[-4000:]
        assert last_error("/maintenance/backup.html") == ""
        assert last_error("/network/servers.html") == ""
        uploaded = [f for _, _, files in os.walk(dav / "www" / "moni") for f in files]
        assert any(f.endswith(".txt") for f in uploaded), uploaded
        assert app.alive()
    finally:
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(dav, ignore_errors=True)
