"""Namespaces, an appliance root and the USB server harness for the USB
end-to-end tests.

The namespaces come from the shared set-up (tests/e2e/netns.py): the
appliance's "eth0" and, for the port VLAN with id 5, the pair "eth0.5". The
test process itself moves into the peer namespace, so every client socket it
makes is a peer's.

"--target appliance" runs the cases marked "appliance" (those that need only
the client and the simulated host) against the whole appliance binary
(APPLIANCE_BIN) on a root from scripts/mkroot, instead of the harness; the
cases that need the harness's control socket are left out.
"""

import json
import os
import shutil
import signal
import socket
import resource
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "usbclient"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import device_pair  # noqa: E402
import netns  # noqa: E402
import usbclient as uc  # noqa: E402
import importlib.machinery  # noqa: E402
import importlib.util  # noqa: E402

# tools/usbsim/simctl is a script without ".py": loaded by path.
_loader = importlib.machinery.SourceFileLoader(
    "simctl", os.path.join(SOURCE, "tools", "usbsim", "simctl"))
_spec = importlib.util.spec_from_loader("simctl", _loader)
simctl = importlib.util.module_from_spec(_spec)
_loader.exec_module(simctl)


def ask(path, line, timeout=30):
    """One command line to a line-protocol control socket: its answer."""
    ctl = simctl.Ctl(path, timeout)
    try:
        return ctl.command(line).strip()
    finally:
        ctl.close()


def sim(h, line):
    """One command to the harness's simulated host: its answer."""
    return ask(os.path.join(h.root, "sim", "usb", "ctl"), line, 5)


APP_ADDR = netns.APP4
PEER_ADDR = netns.PEER4
APP_ADDR6 = netns.APP6
PEER_ADDR6 = netns.PEER6
# The peer's address as the server writes it in owner texts and logs.
PEER_PADDED = ".".join("%03d" % int(b) for b in PEER_ADDR.split("."))
VLAN_ID = 5
VLAN_APP_ADDR = netns.vlan_app4(VLAN_ID)
VLAN_PEER_ADDR = netns.vlan_peer4(VLAN_ID)
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "WARNING: ThreadSanitizer")

def pytest_addoption(parser):
    parser.addoption("--target", choices=("harness", "appliance"), default="harness",
                     help="the server the cases run against: the USB server harness, or "
                          "the whole appliance binary (APPLIANCE_BIN) for the cases "
                          "marked 'appliance'")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--target") != "appliance":
        return
    keep = [i for i in items if i.get_closest_marker("appliance")]
    left = [i for i in items if not i.get_closest_marker("appliance")]
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = keep


def harness_binary():
    path = os.environ.get("USBSRV_HARNESS")
    if not path:
        pytest.skip("USBSRV_HARNESS not given")
    return path


class Namespaces(netns.Pair):
    """The appliance and peer namespaces with the VLAN pair (the whole
    appliance: without it, and without addresses on its end, which it sets
    itself); up() moves the test process into the peer one, down() brings
    it back."""

    def __init__(self, harness=True):
        super().__init__(addr=harness, vlan=VLAN_ID if harness else None)

    def up(self):
        super().up()
        self.enter(self.peer)


def make_root(path, model, params):
    """An appliance root: product identity, parameter file, key pair."""
    os.makedirs(os.path.join(path, "proc"))
    os.makedirs(os.path.join(path, "etc", "certs"))
    os.makedirs(os.path.join(path, "sim"))
    shutil.copy(os.path.join(SOURCE, "tests", "fixtures", "product",
                             str(model)),
                os.path.join(path, "proc", "product_params"))
    base = {
        "ipvlan_on_1": "on",
        "ipvlan_id_1": str(VLAN_ID),
        "ipvlan_addr_1": VLAN_APP_ADDR,
        "ipvlan_pfxlen_1": "24",
    }
    base.update(params)
    with open(os.path.join(path, "etc", "params.dat"), "w") as f:
        for k, v in base.items():
            f.write("%s = %s\n" % (k, v))
    device_pair.put(path)


def make_appliance_root(model, params):
    """A root from scripts/mkroot for the whole appliance: no card, no
    devices plugged at the start (the cases plug their own), the fixture's
    key pair, and params after the builder's. A short path: the control
    sockets under it are limited to 107 characters."""
    root = tempfile.mkdtemp(prefix="usb.", dir="/tmp")
    os.makedirs(os.path.join(root, "sim", "usb"))
    open(os.path.join(root, "sim", "usb", "devices.conf"), "w").close()
    os.makedirs(os.path.join(root, "etc", "certs"))
    device_pair.put(root)
    args = [os.path.join(SOURCE, "scripts", "mkroot"), "--model", str(model), "--no-card"]
    if os.environ.get("APPLIANCE_ROMFS"):
        args += ["--romfs", os.environ["APPLIANCE_ROMFS"]]
    subprocess.run(args + [root], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(root, "etc", "params.dat"), "a") as f:
        for k, v in params.items():
            f.write("%s = %s\n" % (k, v))
    return root


class Harness:
    # The harness's control socket answers probes (ctl, stats, events).
    probes = True

    def __init__(self, ns, root, binary):
        self.ns = ns
        self.root = root
        self.binary = binary
        self.proc = None
        self.out = os.path.join(root, "harness.out")
        self.plain = None
        self.tls = None

    def start(self):
        env = dict(os.environ, APPLIANCE_ROOT=self.root, APPLIANCE_SIM="1",
                   TZ="UTC")
        self._log = open(self.out, "w")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.app, self.binary], env=env,
            stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            text = self.output()
            for line in text.splitlines():
                if line.startswith("ready "):
                    kv = dict(w.split("=") for w in line.split()[1:])
                    self.plain, self.tls = int(kv["plain"]), int(kv["tls"])
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("harness not ready:\n" + self.output())

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def ctl(self, line, timeout=30):
        return ask(os.path.join(self.root, "sim", "harness.ctl"), line,
                   timeout)

    def stats(self):
        answer = self.ctl("stats")
        assert answer.startswith("ok "), answer
        return {k: int(v) for k, v in
                (w.split("=") for w in answer.split()[1:])}

    def events(self):
        answer = self.ctl("events")
        assert answer.startswith("ok "), answer
        return json.loads(answer[3:])

    def set(self, key, value):
        assert self.ctl("set %s %s" % (key, value)) == "ok"

    def commit(self):
        assert self.ctl("commit").startswith("ok")

    def wait_clients(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            st = self.stats()
            if st["clients"] == n or time.monotonic() > deadline:
                return st
            time.sleep(0.05)

    def client(self, host=APP_ADDR, tls=False, port=None, **kw):
        if port is None:
            port = self.tls if tls else self.plain
        return uc.UsbClient.connect(host, port, tls=tls, insecure=tls, **kw)

    def raw(self, host=APP_ADDR, port=None, timeout=10):
        return socket.create_connection((host, port or self.plain),
                                        timeout=timeout)

    def settle(self):
        """At the end of a case: no client and no transfer is left."""
        st = self.wait_clients(0)
        assert st["clients"] == 0, st
        assert st["transfers"] == 0, st

    def stop(self):
        """SIGTERM by PID: the exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        # "ip netns exec" execs the harness: the PID is the harness's.
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return None
        finally:
            self._log.close()


# What runs inside the appliance's own mount namespace before it
# (tests/e2e/netns.sh).
PRELUDE = subprocess.run(
    ["bash", "-c", ". %s; printf %%s \"$NETNS_PRELUDE\"" % netns.NETNS_SH],
    check=True, capture_output=True, text=True).stdout


def _small_stack():
    # Every task thread gets the larger of its requested stack and this
    # limit: small, as on the box.
    resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.RLIM_INFINITY))


class Appliance(Harness):
    """The whole appliance binary with the harness's interface for the
    client-only cases: its listeners on the parameters' ports (9200 and
    9443 unless set)."""

    probes = False

    def __init__(self, ns, root, binary, params):
        super().__init__(ns, root, binary)
        self.plain = int(params.get("dsv_port", 9200))
        self.tls = int(params.get("dsv_sslport", 9443))
        if params.get("dsv_sec") == "on":
            self.plain = None

    def start(self):
        env = dict(os.environ, TZ="UTC", KickOff="0", NETNS_OVERLAY="1", NETNS_BINDS="")
        self._log = open(self.out, "w")
        # "ip netns exec" and the prelude exec: the PID is the appliance's.
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.app, "sh", "-c", PRELUDE, "usbsrv_e2e",
             self.root, self.binary], env=env, stdout=self._log,
            stderr=subprocess.STDOUT, preexec_fn=_small_stack)
        # Up once the banner is out and the plain (or TLS) listener accepts.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.proc.poll() is None:
            if "alive on eth0" in self.output():
                try:
                    socket.create_connection((APP_ADDR, self.plain or self.tls), timeout=2).close()
                    return
                except OSError:
                    pass
            time.sleep(0.1)
        raise RuntimeError("appliance not ready:\n" + self.output()[-3000:])

    def ctl(self, line, timeout=30):
        raise AssertionError("the appliance has no harness control socket: "
                             "mark only client-only cases 'appliance'")

    def settle(self):
        pass


@pytest.fixture
def usbsrv(tmp_path, request):
    """Starts a harness: usbsrv(model=295, params={...}) -> Harness. At the
    end: no client and no transfer is left, the harness stops with 0 and
    printed no sanitizer report. With --target appliance it starts the
    whole appliance instead (Appliance)."""
    on_appliance = request.config.getoption("--target") == "appliance"
    if on_appliance:
        binary = os.environ.get("APPLIANCE_BIN")
        if not binary:
            pytest.skip("APPLIANCE_BIN not given")
    else:
        binary = harness_binary()
    ns = Namespaces(harness=not on_appliance)
    started = []

    def start(model=295, params=None):
        if on_appliance:
            h = Appliance(ns, make_appliance_root(model, params or {}), binary, params or {})
        else:
            root = str(tmp_path / ("root%d" % len(started)))
            make_root(root, model, params or {})
            h = Harness(ns, root, binary)
        started.append(h)
        h.start()
        return h

    ns.up()
    try:
        yield start
        for h in started:
            if h.proc.poll() is None:
                h.settle()
            rc = h.stop()
            out = h.output()
            assert rc == 0, out[-3000:]
            bad = [m for m in SANITIZER_MARKS if m in out]
            assert not bad, out[-6000:]
    finally:
        for h in started:
            h.stop()
            if on_appliance:
                shutil.rmtree(h.root, ignore_errors=True)
        ns.down()
