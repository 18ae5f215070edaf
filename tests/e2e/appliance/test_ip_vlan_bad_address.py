"""The IP-VLAN form of the whole appliance (model 295) posted with curl
from the peer namespace as the page sends it: an address that does not
parse refuses the form with a message, stores nothing and makes no VLAN
device; the same form with a good address makes "eth0.101"."""

import html
import re
import subprocess
import urllib.parse

import conftest as cf
from conftest import wait_until

PAGE = "http://%s/network/ipvlan.html" % cf.APP_IP
REFUSED = ("One ore more required fields have not been completed or have been "
           "completed incorrectly.")


def curl(a, *args):
    r = subprocess.run(a.ns.exec_args(a.ns.peer, "curl", "-s", "--max-time", "30", *args),
                       capture_output=True, timeout=40)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode(errors="replace")


def page_fields(text):
    """The form's fields in page order: (name, value) of every input and
    of every select's selected option."""
    form = text[text.index("<form"):text.index("</form>")]
    fields = []
    for m in re.finditer(r'<input ([^>]*)>|<select name="([^"]+)"[^>]*>(.*?)</select>', form, re.S):
        if m.group(1) is not None:
            attrs = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
            if "name" in attrs:
                fields.append((attrs["name"], html.unescape(attrs.get("value", ""))))
        else:
            chosen = re.search(r'<option value="([^"]*)"\s*selected', m.group(3))
            fields.append((m.group(2), chosen.group(1) if chosen else ""))
    return fields


def post_row1(a, address):
    """The page's own form with row 1 switched on: VLAN 101, address/24."""
    wanted = {"ipvlan_on_1": "on", "ipvlan_id_1": "101", "ipvlan_addr_1": address,
              "ipvlan_pfxlen_1": "24"}
    fields = [(n, wanted.get(n, v)) for n, v in page_fields(curl(a, PAGE))]
    assert fields[0] == ("action", "set") and "ipvlan_addr_1" in dict(fields), fields
    return curl(a, "--data-binary", urllib.parse.urlencode(fields), PAGE)


def vlan_device(a):
    r = subprocess.run(["ip", "-n", a.ns.app, "-o", "link", "show", "eth0.101"],
                       capture_output=True, text=True)
    return r.returncode == 0


def test_IpVlanBadAddress_refused_stored_nowhere_no_device(appliance):
    a = appliance()
    before = a.read("/etc/params.dat")
    for bad in ("198.18.300.2", "vlan-one", "2001:db8::zz"):
        text = post_row1(a, bad)
        assert REFUSED in text, text[-3000:]
        assert a.read("/etc/params.dat") == before
        assert not vlan_device(a), bad
    # The form itself works: a good address makes the device.
    text = post_row1(a, "198.18.101.2")
    assert REFUSED not in text, text[-3000:]
    assert wait_until(lambda: vlan_device(a), cf.limit(10)), a.output()[-3000:]
    assert a.params().get("ipvlan_addr_1") == "198.18.101.2"
