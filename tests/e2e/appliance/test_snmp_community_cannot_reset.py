"""The factory reset over SNMP on the whole appliance (model 295, logins
on): net-snmp's snmpset of 9 on the reset object with the build's default
community, SNMPv2c and SNMPv1, is refused; the box runs on, keeps its
parameter file, still asks for the login, and the monitoring log names
the refusal once per try. The restart alone (10) stays open to the
community."""

import conftest as cf
from conftest import enterprise, moni_text

PASSWORD = "Initial123"


def reset_oid():
    return enterprise() + ".2.8.1.0"


def test_SnmpCommunityCannotReset_default_community(appliance):
    a = appliance(params={"sessKeys": "on", "admin_pwd": PASSWORD,
                          "monitoring": "on", "moniflags": "16"})
    before = a.read("/etc/params.dat")
    r = a.snmp("snmpset", reset_oid(), "i", "9")
    assert r.returncode != 0 and "notWritable" in r.stderr + r.stdout, (r.stdout, r.stderr)
    r = a.ns.peer_run("snmpset", "-v1", "-c", cf.community(), "-t", "2", "-r", "1", cf.APP_IP,
                      reset_oid(), "i", "9")
    assert r.returncode != 0 and "noSuchName" in r.stderr + r.stdout, (r.stdout, r.stderr)
    # A second later (the reset's own delay) the box still runs, unchanged.
    assert a.wait_exit(cf.limit(2)) is None, a.output()[-2000:]
    assert a.read("/etc/params.dat") == before
    r = a.ns.peer_run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                      "http://%s/network/ipv4.html" % cf.APP_IP)
    assert r.stdout.startswith("302") and r.stdout.endswith("/index.html"), r.stdout
    text = moni_text(a)
    assert text.count("SNMP: SNMPv2c write of the factory reset refused") == 1, text[-3000:]
    assert text.count("SNMP: SNMPv1 write of the factory reset refused") == 1, text[-3000:]
    # The restart alone changes no setting: the community may ask for it.
    r = a.snmp("snmpset", reset_oid(), "i", "10")
    assert r.returncode == 0, r.stderr
    assert a.wait_exit(cf.limit(10)) == 0, a.output()[-2000:]
    assert a.read("/etc/params.dat") == before
