"""An IP-VLAN address that does not parse is refused on every path the way
the IP-VLAN page refuses it: a parameter file upload changes nothing and
says which line, and the parameter file read at start keeps the row off;
no VLAN device is made either way (the whole appliance, curl from the peer
namespace)."""

import os
import subprocess
import tempfile

import conftest as cf
from page_form import curl

INVALID = "Invalid parameter file. No parameters have been changed."


def vlan_device(a):
    r = subprocess.run(["ip", "-n", a.ns.app, "-o", "link", "show", "eth0.101"],
                       capture_output=True, text=True)
    return r.returncode == 0


def upload(a, text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, dir="/tmp") as f:
        f.write(text)
    try:
        os.chmod(f.name, 0o644)
        return curl(a, "-F", "file=@%s" % f.name, "http://%s/maintenance/setparams.cgi" % cf.APP_IP)
    finally:
        os.unlink(f.name)


def test_VlanAddressEveryPath_upload_refused_whole(appliance):
    a = appliance()
    before = a.read("/etc/params.dat")
    text = upload(a, "sys_name = uploaded\nipvlan_id_1 = 101\nipvlan_pfxlen_1 = 24\n"
                     "ipvlan_addr_1 = 198.18.300.2\nipvlan_on_1 = on\n")
    assert INVALID in text, text[-3000:]
    assert "Not saved: Address (ipvlan_addr_1) is not a valid address." in text, text[-3000:]
    assert a.read("/etc/params.dat") == before
    assert not vlan_device(a)
    assert a.proc.poll() is None


def test_VlanAddressEveryPath_stored_file_keeps_the_row_off(appliance):
    a = appliance(params={"ipvlan_id_1": "101", "ipvlan_pfxlen_1": "24", "ipvlan_addr_1": "vlan-one",
                          "ipvlan_on_1": "on"})
    assert "IP-VLAN row 1 has an address that does not parse; the row stays off." in a.output()
    assert a.params().get("ipvlan_on_1") == "off"
    assert not vlan_device(a)
