"""Network namespaces for Python tests and benches: a thin layer over the
command form of tests/e2e/netns.sh, which makes and removes them.

    pair = netns.Pair(vlan=5)   # or Pair(), Pair(addr=False)
    pair.up()                   # pair.app, pair.peer, pair.veth, pair.vlan_veth
    with netns.entered(pair.peer):
        ...                     # sockets made here are the peer's
    pair.enter(pair.peer)       # or for the rest of the process's life,
    pair.down()                 # until down() brings it home

The appliance end is "eth0" (APP4, APP6), the peer end carries PEER4 and
PEER6; a port-VLAN pair "eth0.N" has vlan_app4(N) and vlan_peer4(N).
"""

import contextlib
import ctypes
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_SH = os.path.join(HERE, "netns.sh")

APP_IF = "eth0"
APP4 = "198.18.0.2"
PEER4 = "198.18.0.1"
APP6 = "2001:db8::2"
PEER6 = "2001:db8::1"
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)
_serial = 0


def vlan_app4(vlan):
    return "198.18.%d.2" % vlan


def vlan_peer4(vlan):
    return "198.18.%d.1" % vlan


def setns(target):
    """Moves the calling thread's network namespace to target: a name under
    /run/netns, a path, or an open descriptor."""
    if isinstance(target, int):
        fd, own = target, False
    else:
        path = target if target.startswith("/") else "/run/netns/" + target
        fd, own = os.open(path, os.O_RDONLY), True
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns %s" % (target,))
    finally:
        if own:
            os.close(fd)


@contextlib.contextmanager
def entered(name):
    """The calling thread in namespace name for the block; then back."""
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        setns(name)
        try:
            yield
        finally:
            setns(home)
    finally:
        os.close(home)


class Pair:
    """An appliance and a peer namespace joined by a veth pair."""

    def __init__(self, addr=True, vlan=None):
        self.addr, self.vlan = addr, vlan
        self.app = self.peer = self.veth = self.vlan_veth = None
        self._home = None

    def up(self):
        global _serial
        _serial += 1
        args = [NETNS_SH, "up"]
        if not self.addr:
            args.append("noaddr")
        if self.vlan is not None:
            args += ["vlan", str(self.vlan)]
        env = dict(os.environ, NETNS_SERIAL=str(_serial), NETNS_OWNER=str(os.getpid()))
        res = subprocess.run(args, env=env, capture_output=True, text=True)
        if res.returncode != 0:
            raise RuntimeError("netns.sh up: " + res.stderr.strip())
        kv = dict(line.split("=", 1) for line in res.stdout.splitlines())
        self.app, self.peer = kv["NETNS_APP"], kv["NETNS_PEER"]
        self.veth, self.vlan_veth = kv["NETNS_VETH"], kv["NETNS_VLAN_VETH"] or None
        for key, mine in (("NETNS_APP_IP", APP4), ("NETNS_PEER_IP", PEER4),
                          ("NETNS_APP_IP6", APP6), ("NETNS_PEER_IP6", PEER6)):
            if kv[key] != mine:
                self.down()
                raise RuntimeError("netns.py and netns.sh differ: %s=%s, not %s"
                                   % (key, kv[key], mine))
        return self

    def enter(self, name):
        """Moves the calling thread into name until down()."""
        if self._home is None:
            self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        setns(name)

    def exec_args(self, name, *args):
        """A command line running args in namespace name."""
        return ("ip", "netns", "exec", name) + args

    def down(self):
        if self._home is not None:
            setns(self._home)
            os.close(self._home)
            self._home = None
        if self.app:
            subprocess.run([NETNS_SH, "down", self.app, self.peer], check=False)
            self.app = self.peer = None
