"""Text parameters hold UTF-8 only: bytes that are not UTF-8 are refused as
control characters are, by a page's form (named on the page) and by an SNMP
SET from snmpset (wrongValue); UTF-8 text is taken by both (the whole
appliance, the clients in the peer namespace)."""

import conftest as cf
from conftest import enterprise, wait_until
from page_form import post

BAD = b"Box\xff\xfe\xc3(x"  # bytes that are not UTF-8 among ASCII


def sys_name_oid(a):
    r = a.snmp("snmpwalk", "-On", enterprise())
    assert r.returncode == 0, r.stderr
    oid = [l.split()[0] for l in r.stdout.splitlines() if l.startswith("." + enterprise())
           and l.split()[0].endswith(".2.5.1.0")]
    assert oid, "no sys_name object"
    return oid[0]


def test_Utf8Refused_by_the_form_and_by_snmp(appliance):
    a = appliance()
    # The form: the bytes as a browser would send them, percent-encoded.
    text = post(a, "/network/bonjour.html",
                {"bonjour_name": BAD})
    assert "Not saved: Bonjour name holds a control character or text that is not UTF-8." in text, text[-3000:]
    assert a.params().get("bonjour_name", "") == ""
    text = post(a, "/network/bonjour.html", {"bonjour_name": "Büro".encode()})
    assert "Not saved" not in text, text[-3000:]
    assert wait_until(lambda: a.params().get("bonjour_name") == "Büro", cf.limit(10))

    # SNMP: the same bytes as an OCTET STRING.
    oid = sys_name_oid(a)
    before = a.params().get("sys_name")
    r = a.snmp("snmpset", oid, "x", "426f78fffec32878")
    assert r.returncode != 0 and "wrongValue" in (r.stdout + r.stderr), (r.stdout, r.stderr)
    assert a.params().get("sys_name") == before
    r = a.snmp("snmpset", oid, "x", "42c3bc726f")  # "Büro"
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: a.params().get("sys_name") == "Büro", cf.limit(10))
