"""Namespaces, an appliance root and the web harness for the web engine's
end-to-end tests.

The namespaces come from the shared set-up (tests/e2e/netns.py): appliance
"eth0" 198.18.0.2/24 and 2001:db8::2/64, peer 198.18.0.1/24 and
2001:db8::1/64. The test process moves into the peer namespace, so every
client it runs (curl, openssl, its own sockets) is a peer; the listeners
are bound to the appliance's device.
"""

import importlib.machinery
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import device_pair  # noqa: E402
import netns  # noqa: E402

# tools/usbsim/simctl is a script without ".py": loaded by path. Its Ctl
# speaks the harness's line protocol too.
_loader = importlib.machinery.SourceFileLoader(
    "simctl", os.path.join(SOURCE, "tools", "usbsim", "simctl"))
_spec = importlib.util.spec_from_loader("simctl", _loader)
simctl = importlib.util.module_from_spec(_spec)
_loader.exec_module(simctl)

APP_ADDR = netns.APP4
APP_ADDR6 = netns.APP6
PEER_ADDR = netns.PEER4
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "WARNING: ThreadSanitizer")


def harness_binary():
    path = os.environ.get("HTTPD_HARNESS")
    if not path:
        pytest.skip("HTTPD_HARNESS not given")
    return path


class Namespaces(netns.Pair):
    """The appliance and peer namespaces; up() moves the test process into
    the peer one, down() brings it back and removes both."""

    def up(self):
        super().up()
        self.enter(self.peer)


def make_root(path):
    """An appliance root: product identity, key pair, the router's files."""
    for d in ("proc", "etc/certs", "sim", "tmp", "www"):
        os.makedirs(os.path.join(path, d), exist_ok=True)
    shutil.copy(os.path.join(SOURCE, "tests", "fixtures", "product", "287"),
                os.path.join(path, "proc", "product_params"))
    device_pair.put(path)
    with open(os.path.join(path, "www", "a.txt"), "w") as f:
        f.write("hello file\n")
    with open(os.path.join(path, "www", "page.html"), "w") as f:
        f.write("<p>page</p>\n")
    with open(os.path.join(path, "www", "tenk.bin"), "wb") as f:
        f.write(bytes(i % 251 for i in range(10240)))


class Harness:
    def __init__(self, ns, root, binary, ports=None, tmpfs=None):
        self.ns, self.root, self.binary = ns, root, binary
        self.ports, self.tmpfs = ports, tmpfs
        self.proc = None
        self.out = os.path.join(root, "harness.out")
        self.http = self.https = self.ipp = None

    def start(self):
        env = dict(os.environ, APPLIANCE_ROOT=self.root, APPLIANCE_SIM="1",
                   TZ="UTC")
        if self.ports:
            env["HTTPD_PORTS"] = self.ports
        cmd = ["ip", "netns", "exec", self.ns.app]
        if self.tmpfs:
            # "ip netns exec" gives the harness a mount namespace of its
            # own: the host sees no mount.
            cmd += ["sh", "-c", 'mount -t tmpfs -o size=%s tmpfs '
                    '"$APPLIANCE_ROOT/tmp" && exec "$0"' % self.tmpfs,
                    self.binary]
        else:
            cmd += [self.binary]
        self._log = open(self.out, "w")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self._log,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for line in self.output().splitlines():
                if line.startswith("ready "):
                    kv = dict(w.split("=") for w in line.split()[1:])
                    self.http, self.https, self.ipp = (
                        int(kv["http"]), int(kv["https"]), int(kv["ipp"]))
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("harness not ready:\n" + self.output())

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def ctl(self, line, timeout=30):
        ctl = simctl.Ctl(os.path.join(self.root, "sim", "harness.ctl"),
                         timeout)
        try:
            return ctl.command(line).strip()
        finally:
            ctl.close()

    def stats(self):
        answer = self.ctl("stats")
        assert answer.startswith("ok "), answer
        return {k: int(v) for k, v in
                (w.split("=") for w in answer.split()[1:])}

    def stop(self):
        """SIGTERM by PID; the exit status."""
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.proc = None
        self._log.close()
        return rc


@pytest.fixture
def web(request):
    """A running harness; parameters through indirect markers:
    @pytest.mark.harness(ports="...", tmpfs="256k")."""
    mark = request.node.get_closest_marker("harness")
    kwargs = dict(mark.kwargs) if mark else {}
    ns = Namespaces()
    root = tempfile.mkdtemp(prefix="webe2e-")
    h = None
    try:
        make_root(root)
        ns.up()
        h = Harness(ns, root, harness_binary(), **kwargs)
        h.start()
        yield h
        rc = h.stop()
        out = h.output()
        assert rc == 0, out
        for mark_text in SANITIZER_MARKS:
            assert mark_text not in out, out
    finally:
        if h is not None and h.proc is not None:
            h.stop()
        ns.down()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def appliance(tmp_path):
    """Starts the built appliance: appliance(model=295, params={...},
    romfs=None, kickoff=0) -> Appliance (appliance.py), running. At the end
    each stops with exit code 0 and printed no sanitizer report."""
    from appliance import Appliance, appliance_binary
    binary = appliance_binary()
    if not binary:
        pytest.skip("APPLIANCE_BINARY not given")
    ns = Namespaces()
    made = []

    def start(model=295, params=None, romfs=None, kickoff=0):
        root = str(tmp_path / ("root%d" % len(made)))
        a = Appliance(ns, root, binary, model=model, params=params,
                      romfs=romfs)
        made.append(a)
        return a.start(kickoff=kickoff)

    ns.up()
    try:
        yield start
        for a in made:
            if a.proc is None:
                continue
            rc = a.stop()
            out = a.output()
            assert rc == 0, out[-3000:]
            bad = [m for m in SANITIZER_MARKS if m in out]
            assert not bad, out[-6000:]
    finally:
        for a in made:
            a.stop()
        ns.down()


def curl(*args, timeout=30):
    """curl from the peer namespace: (exit status, stdout, stderr)."""
    p = subprocess.run(["curl", "-s", "-k", "--max-time", str(timeout)]
                       + list(args), capture_output=True, timeout=timeout + 5)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def save_storm(seconds, base="http://198.18.0.2"):
    """The administrator saves a network setting again and again for
    seconds, the primary DNS server between two addresses (each save posts
    the reload to every task). Every save must be answered as saved; the
    number of saves."""
    saves = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        dns = "198.18.0.%d" % (53 + saves % 2)
        rc, body, _ = curl("-d", "action=set&dns_primary=" + dns,
                           base + "/network/dns.html")
        assert rc == 0
        assert b"Parameters have been changed." in body, body
        saves += 1
    return saves
