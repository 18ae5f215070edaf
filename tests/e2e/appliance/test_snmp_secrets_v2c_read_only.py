"""The administrator's password over SNMP on the whole appliance (model
295, logins on): net-snmp's snmpset with the build's default community is
refused, the parameter file keeps the password and the web login does not
open with the one sent; snmpset over SNMPv3 as the administrator (MD5
authentication) sets it, and the login opens with the new one."""

import conftest as cf
from conftest import enterprise, moni_text, wait_until
from page_form import login, login_opened

PASSWORD = "Initial123"
WRONG_PASSWORD = "The password is incorrect."


def admin_pwd_oid():
    return enterprise() + ".2.41.12.0"


def test_SnmpSecretsV2cReadOnly_default_community_cannot_take_the_account(appliance):
    a = appliance(params={"sessKeys": "on", "admin_pwd": PASSWORD,
                          "monitoring": "on", "moniflags": "16"})
    # The attack: the default community, SNMPv2c and SNMPv1.
    r = a.snmp("snmpset", admin_pwd_oid(), "s", "Owned1234")
    assert r.returncode != 0 and "notWritable" in r.stderr + r.stdout, (r.stdout, r.stderr)
    r = a.ns.peer_run("snmpset", "-v1", "-c", cf.community(), "-t", "2", "-r", "1", cf.APP_IP,
                      admin_pwd_oid(), "s", "Owned1234")
    assert r.returncode != 0 and "noSuchName" in r.stderr + r.stdout, (r.stdout, r.stderr)
    assert a.params().get("admin_pwd") == PASSWORD
    answer = login(a, "Admin", "Owned1234")
    assert not login_opened(answer) and WRONG_PASSWORD in answer, answer[-2000:]
    assert "SNMP: SNMPv2c write of admin_pwd refused" in moni_text(a)
    # The administrator over SNMPv3 with his password.
    r = a.snmp_v3("snmpset", "Admin", PASSWORD, admin_pwd_oid(), "s", "NewPass99")
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert wait_until(lambda: a.params().get("admin_pwd") == "NewPass99", cf.limit(10))
    assert login_opened(login(a, "Admin", "NewPass99"))
