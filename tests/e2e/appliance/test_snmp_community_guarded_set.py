"""The access settings over SNMP on the whole appliance (model 295, logins
on): with the build's default community, snmpset may not rename the
administrator, empty his name, give the user write rights, turn SNMPv3
off, lower the TLS strength, turn the management VLAN on, switch the USB
ports to TLS only or point the mail server elsewhere; the parameter file
keeps every value and the owner's login still opens. An ordinary object
is still written. Over SNMPv3 the administrator renames himself and logs
in with the new name."""

import conftest as cf
from conftest import enterprise, moni_text, wait_until
from page_form import login, login_opened

PASSWORD = "Initial123"

# (key, object below the root, type, value)
GUARDED = [
    ("admin_name", ".2.41.11.0", "s", "Intruder"),
    ("admin_name", ".2.41.11.0", "s", ""),
    ("any_rights", ".2.41.3.0", "i", "2"),
    ("snmpv3", ".2.7.31.0", "i", "0"),
    ("security", ".2.40.20.0", "i", "1"),
    ("ipvlan_mgmt", ".2.43.10.0", "i", "1"),
    ("dsv_sec", ".2.50.2.1.2.0", "i", "1"),
    ("smtp_srv", ".2.25.8.5.0", "s", cf.PEER_IP),
]


def test_SnmpCommunityGuardedSet_default_community_cannot_take_the_box(appliance):
    a = appliance(params={"sessKeys": "on", "admin_pwd": PASSWORD,
                          "monitoring": "on", "moniflags": "16"})
    before = a.params()
    for key, oid, kind, value in GUARDED:
        r = a.snmp("snmpset", enterprise() + oid, kind, value)
        assert r.returncode != 0 and "notWritable" in r.stderr + r.stdout, (key, r.stdout, r.stderr)
    after = a.params()
    for key, _, _, _ in GUARDED:
        assert after.get(key) == before.get(key), key
    assert login_opened(login(a, "Admin", PASSWORD))
    text = moni_text(a)
    for key in ("admin_name", "security", "smtp_srv"):
        assert "SNMP: SNMPv2c write of %s refused" % key in text, key
    # An ordinary object: written over the community.
    r = a.snmp("snmpset", enterprise() + ".2.1.21.0", "s", "Hall 3")
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: a.params().get("sys_contact") == "Hall 3", cf.limit(10))
    # The administrator over SNMPv3 renames himself.
    r = a.snmp_v3("snmpset", "Admin", PASSWORD, enterprise() + ".2.41.11.0", "s", "Owner")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert wait_until(lambda: a.params().get("admin_name") == "Owner", cf.limit(10))
    assert login_opened(login(a, "Owner", PASSWORD))
