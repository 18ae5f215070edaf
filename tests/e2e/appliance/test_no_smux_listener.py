"""The whole appliance's listening sockets as `ss` shows them in its
namespace: nothing on the SMUX port 199, and none listens on every address
without being bound to the appliance's interface."""

import subprocess

import conftest as cf
from conftest import SYS_NAME


def listeners(a):
    r = subprocess.run(["ip", "netns", "exec", a.ns.app, "ss", "-H", "-lntu"],
                       capture_output=True, text=True, check=True)
    return [line.split() for line in r.stdout.splitlines() if line.strip()]


def test_NoSmuxListener(appliance):
    a = appliance()
    # The agent is up and answers.
    assert a.snmp("snmpget", "-Oqv", SYS_NAME).returncode == 0
    found = listeners(a)
    assert found
    local = [fields[4] for fields in found]
    assert not [l for l in local if l.endswith(":199")], local
    unbound = [l for l in local if "%" not in l and not l.startswith(("127.", "[::1]"))]
    assert not unbound, local
