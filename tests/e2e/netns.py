"""Network namespaces for Python tests and benches: a thin layer over the
command form of tests/e2e/netns.sh, which makes them (removing them is two
system calls, done here).

    pair = netns.Pair(vlan=5)   # or Pair(), Pair(addr=False)
    pair.up()                   # pair.app, pair.peer, pair.veth, pair.vlan_veth
    with netns.entered(pair.peer):
        ...                     # sockets made here are the peer's
    pair.enter(pair.peer)       # or for the rest of the process's life,
    pair.down()                 # until down() brings it home

The appliance end is "eth0" (APP4, APP6), the peer end carries PEER4 and
PEER6; a port-VLAN pair "eth0.N" has vlan_app4(N) and vlan_peer4(N).

No pair outlives its program: a pair not brought down is removed when the
program ends (at exit; a SIGTERM or SIGHUP ends it as Ctrl-C does, so that
its own clean-up runs first), and up() sweeps the pairs of owners that were
killed outright (SIGKILL at a ctest time-out) once nothing runs in them.
The names carry the owner's PID: "apl<pid>s<n>", "per<pid>s<n>".
"""

import atexit
import contextlib
import ctypes
import os
import re
import signal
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
# The pairs this process made (app -> peer) and has not brought down.
_made = {}
_NAME = re.compile(r"^(?:apl|per)(\d{1,9})s\d+$")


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


MNT_DETACH = 2


def _delete(name):
    """What "ip netns del" does: the namespace goes once nothing runs in it
    and no descriptor holds it."""
    path = "/run/netns/" + name
    _libc.umount2(path.encode(), MNT_DETACH)
    try:
        os.unlink(path)
    except OSError:
        pass


def _remove(app, peer):
    # Only names up() makes (as netns.sh down checks).
    if _NAME.match(app) and _NAME.match(peer):
        _delete(app)
        _delete(peer)


def _remove_made():
    for app, peer in list(_made.items()):
        _remove(app, peer)
        _made.pop(app, None)


def _end_like_ctrl_c(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def _watch_the_end():
    """Once per process: the pairs go at exit, and SIGTERM/SIGHUP (unless
    the program handles them itself) unwind as Ctrl-C does."""
    if getattr(_watch_the_end, "done", False):
        return
    _watch_the_end.done = True
    atexit.register(_remove_made)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(sig) == signal.SIG_DFL:
                signal.signal(sig, _end_like_ctrl_c)
        except ValueError:
            pass  # not the main thread: the program's own affair


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass
    return True


def sweep_stale():
    """Removes the namespaces of this set-up whose owner is gone and in
    which nothing runs."""
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return
    for name in names:
        m = _NAME.match(name)
        if not m or int(m.group(1)) == os.getpid() or _alive(int(m.group(1))):
            continue
        pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
        if pids.returncode == 0 and not pids.stdout.strip():
            _delete(name)


class Pair:
    """An appliance and a peer namespace joined by a veth pair."""

    def __init__(self, addr=True, vlan=None):
        self.addr, self.vlan = addr, vlan
        self.app = self.peer = self.veth = self.vlan_veth = None
        self._home = None

    def up(self):
        global _serial
        _watch_the_end()
        sweep_stale()
        args = [NETNS_SH, "up"]
        if not self.addr:
            args.append("noaddr")
        if self.vlan is not None:
            args += ["vlan", str(self.vlan)]
        # netns.sh counts NETNS_SERIAL up once: the names are known before
        # they exist, so that an interrupted up() leaves nothing behind.
        env = dict(os.environ, NETNS_SERIAL=str(_serial), NETNS_OWNER=str(os.getpid()))
        _serial += 1
        tag = "%ds%d" % (os.getpid(), _serial)
        self.app, self.peer = "apl" + tag, "per" + tag
        _made[self.app] = self.peer
        res = subprocess.run(args, env=env, capture_output=True, text=True)
        if res.returncode != 0:
            self.down()
            raise RuntimeError("netns.sh up: " + res.stderr.strip())
        kv = dict(line.split("=", 1) for line in res.stdout.splitlines())
        if (kv["NETNS_APP"], kv["NETNS_PEER"]) != (self.app, self.peer):
            self.down()
            raise RuntimeError("netns.sh up made %s/%s, not %s/%s" % (
                kv["NETNS_APP"], kv["NETNS_PEER"], self.app, self.peer))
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
            _remove(self.app, self.peer)
            _made.pop(self.app, None)
            self.app = self.peer = None
