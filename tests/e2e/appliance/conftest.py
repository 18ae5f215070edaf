"""The whole appliance binary in network namespaces the tests make, on a
root from scripts/mkroot, reached from the peer side with the real clients.

The namespaces and addresses are the shared set-up's (tests/e2e/netns.py,
over tests/e2e/netns.sh): the appliance sets its own address on "eth0" from
its parameter file; the peer end has the peer addresses. The test process
stays in the host namespace and runs every client through
"ip netns exec <peer>". No namespace outlives a run, whether it passes,
fails or is interrupted (netns.py removes what it made).
"""

import ctypes
import json
import os
import re
import resource
import signal as _signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import netns  # noqa: E402

NETNS_SH = os.path.join(SOURCE, "tests", "e2e", "netns.sh")
MKROOT = os.path.join(SOURCE, "scripts", "mkroot")
USBCLI = os.path.join(SOURCE, "tools", "usbclient", "usbcli")
SIMCTL = os.path.join(SOURCE, "tools", "usbsim", "simctl")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "WARNING: ThreadSanitizer")


APP_IP, PEER_IP, APP_IP6, PEER_IP6 = netns.APP4, netns.PEER4, netns.APP6, netns.PEER6
PRELUDE = subprocess.run(
    ["bash", "-c", ". %s; printf %%s \"$NETNS_PRELUDE\"" % NETNS_SH],
    check=True, capture_output=True, text=True).stdout


def limit(seconds):
    """A time limit of the normal build, stretched for a sanitizer build
    (APPLIANCE_E2E_SLOWDOWN)."""
    return seconds * float(os.environ.get("APPLIANCE_E2E_SLOWDOWN", "1"))


def binary():
    path = os.environ.get("APPLIANCE_BIN")
    if not path:
        pytest.skip("APPLIANCE_BIN not given")
    return path


def build_dir():
    """The build the binary comes from: the nearest folder above it with a
    CMakeCache.txt, or None."""
    d = os.path.dirname(os.path.abspath(binary()))
    while d != os.path.dirname(d):
        if os.path.exists(os.path.join(d, "CMakeCache.txt")):
            return d
        d = os.path.dirname(d)
    return None


def romfs():
    """The built romfs tree (web templates, catalogues) that goes with the
    binary: APPLIANCE_ROMFS, else the binary's own build's (mkroot's
    default without one)."""
    path = os.environ.get("APPLIANCE_ROMFS")
    if not path:
        path = os.path.join(build_dir() or os.path.join(SOURCE, "build", "normal"), "romfs")
    return path


def community():
    value = os.environ.get("APPLIANCE_SNMP_COMMUNITY")
    if value is None:
        pytest.skip("APPLIANCE_SNMP_COMMUNITY not given")
    return value


def _simctl():
    """tools/usbsim/simctl as a module (a script without ".py")."""
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("simctl", SIMCTL)
    spec = importlib.util.spec_from_loader("simctl", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


_PR_SET_PDEATHSIG = 1


def _child_setup():
    # Every task thread gets the larger of its requested stack and this
    # limit: small, as on the box.
    resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.RLIM_INFINITY))
    # A test run killed outright takes its appliance with it, so that its
    # namespaces empty and the next run's sweep removes them.
    ctypes.CDLL(None).prctl(_PR_SET_PDEATHSIG, int(_signal.SIGKILL), 0, 0, 0)


class Namespaces(netns.Pair):
    """The appliance and peer namespaces: eth0 up without an address (the
    appliance sets its own), the peer end with the peer addresses."""

    def __init__(self):
        super().__init__(addr=False)

    def peer_run(self, *argv, timeout=30, check=False):
        """A command in the peer namespace: the CompletedProcess."""
        return subprocess.run(self.exec_args(self.peer, *argv),
                              capture_output=True, text=True,
                              timeout=timeout, check=check)

    def cable(self, up):
        subprocess.run(["ip", "-n", self.peer, "link", "set", self.veth,
                        "up" if up else "down"], check=True)


class Appliance:
    """One root and the appliance processes started on it, one at a time."""

    def __init__(self, ns, root):
        self.ns = ns
        self.root = root
        self.proc = None
        self.runs = 0
        self.outputs = []

    def path(self, appliance_path):
        return self.root + appliance_path

    def start(self, kickoff=None, wrapper=(), wait=True, env=None):
        """Starts the appliance: KickOff 0 for the first start on the root,
        1 for a later one unless given."""
        if kickoff is None:
            kickoff = 0 if self.runs == 0 else 1
        self.runs += 1
        self.out = os.path.join(self.root, "out%d.txt" % self.runs)
        self.outputs.append(self.out)
        env_extra, env = env, dict(os.environ, TZ="UTC", KickOff=str(kickoff),
                   NETNS_OVERLAY="1", NETNS_BINDS="")
        env.update(env_extra or {})
        self._log = open(self.out, "w")
        # "ip netns exec" and the prelude exec: the PID is the appliance's
        # (or the wrapper's).
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.app, "sh", "-c", PRELUDE,
             "appliance_e2e", self.root] + list(wrapper) + [binary()],
            env=env, stdout=self._log, stderr=subprocess.STDOUT,
            preexec_fn=_child_setup)
        if wait:
            self.wait_ready()
        return self

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def wait_ready(self, timeout=40):
        """The banner printed and the USB server's plain port accepting."""
        assert self.wait_for("alive on eth0", timeout), self.output()[-3000:]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.usbcli("hello", check=False).returncode == 0:
                return
            assert self.proc.poll() is None, self.output()[-3000:]
            time.sleep(0.1)
        raise AssertionError("USB server not reachable:\n" + self.output()[-3000:])

    def wait_pair(self, timeout=None):
        """Waits until the key pair of the first start exists. Its 4096-bit
        key is made by a task that reads no stop message, so an end asked
        for while it runs takes the whole stop limit."""
        # The key goes in place last.
        key = self.path("/etc/certs/cert_pkey.pem")
        deadline = time.monotonic() + (timeout or limit(180))
        while not os.path.exists(key):
            assert time.monotonic() < deadline, "no device certificate"
            assert self.proc.poll() is None, self.output()[-3000:]
            time.sleep(0.2)

    def usbcli(self, *args, check=True, timeout=30):
        r = self.ns.peer_run(USBCLI, "--host", APP_IP, *args, timeout=timeout)
        if check:
            assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r

    def simctl(self, *args):
        env = dict(os.environ, APPLIANCE_ROOT=self.root)
        return subprocess.run([SIMCTL, "--socket", self.path("/sim/usb/ctl")] + list(args),
                              capture_output=True, text=True, env=env, timeout=30)

    def board(self, *args):
        return subprocess.run([SIMCTL, "--socket", self.path("/sim/board.ctl")] + list(args),
                              capture_output=True, text=True, timeout=30)

    def board_ctl(self):
        """One lasting connection to the simulated board's control socket
        (simctl's Ctl): its command(line) gives the answer line."""
        return _simctl().Ctl(self.path("/sim/board.ctl"), 10)

    def snmp(self, tool, *args):
        return self.ns.peer_run(tool, "-v2c", "-c", community(), "-t", "2", "-r", "1",
                                APP_IP, *args)

    def snmp_v3(self, tool, user, password, *args):
        """The tool over SNMPv3 as user, authenticated (MD5, no privacy)."""
        return self.ns.peer_run(tool, "-v3", "-u", user, "-l", "authNoPriv", "-a", "MD5",
                                "-A", password, "-t", "2", "-r", "1", APP_IP, *args)

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def wait_exit(self, timeout):
        """The exit code (negative: the signal), or None when still running."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._log.close()
        return rc

    def stop(self, sig=_signal.SIGTERM, timeout=20):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.signal(sig)
        rc = self.wait_exit(timeout)
        if rc is None:
            self.signal(_signal.SIGKILL)
            self.proc.wait()
            self._log.close()
        return rc

    def read(self, appliance_path, mode="r"):
        with open(self.path(appliance_path), mode) as f:
            return f.read()

    def params(self):
        values = {}
        for line in self.read("/etc/params.dat").splitlines():
            key, eq, value = line.partition("=")
            if eq:
                values[key.strip()] = value.strip()
        return values


@pytest.fixture
def appliance():
    """appliance(model=295, card=True, params={...}, start=True) ->
    Appliance on a fresh root. At the end every process still running is
    stopped by its PID, and no output holds a sanitizer report."""
    made, pairs = [], []

    def make(model=295, card=True, params=None, start=True):
        ns = Namespaces()
        pairs.append(ns)
        ns.up()
        root = tempfile.mkdtemp(prefix="apl.", dir="/tmp")
        args = [MKROOT, "--model", str(model)]
        if not card:
            args.append("--no-card")
        romfs = os.environ.get("APPLIANCE_ROMFS")
        if romfs:
            args += ["--romfs", romfs]
        subprocess.run(args + [root], check=True, stdout=subprocess.DEVNULL)
        if params:
            with open(os.path.join(root, "etc", "params.dat"), "a") as f:
                for k, v in params.items():
                    f.write("%s = %s\n" % (k, v))
        a = Appliance(ns, root)
        made.append(a)
        if start:
            a.start()
        return a

    try:
        yield make
        for a in made:
            a.stop()
            for out in a.outputs:
                with open(out, errors="replace") as f:
                    text = f.read()
                bad = [m for m in SANITIZER_MARKS if m in text]
                assert not bad, text[-6000:]
    finally:
        for a in made:
            a.stop(_signal.SIGKILL, 5)
            if not os.environ.get("KEEP_APPLIANCE_ROOT"):
                subprocess.run(["rm", "-rf", a.root], check=False)
        for ns in pairs:
            ns.down()


def banner(text):
    """The fields of the last banner line."""
    lines = [l for l in text.splitlines() if "alive on" in l]
    assert lines, text[-2000:]
    m = re.search(r"alive:(\d+):(\d+) crash\(es\):(\d+)\((\d+)\)", lines[-1])
    assert m, lines[-1]
    return tuple(int(g) for g in m.groups())


SYS_NAME = "1.3.6.1.2.1.1.5.0"
SYS_DESCR = "1.3.6.1.2.1.1.1.0"


def enterprise():
    return "1.3.6.1.4.1." + os.environ.get("APPLIANCE_SNMP_ENTERPRISE", "32473")


def json_lines(text):
    return [json.loads(l) for l in text.splitlines() if l.startswith("{")]


def device_list(a):
    return json_lines(a.usbcli("list").stdout)[1:]


class Lines:
    """A running process's output lines, read by a thread: wait() for the
    first line that passes a check, with a time limit."""

    def __init__(self, proc):
        import queue
        import threading
        self.proc, self.seen, self._q = proc, [], queue.Queue()

        def pump():
            for line in proc.stdout:
                self._q.put(line)
            self._q.put(None)
        threading.Thread(target=pump, daemon=True).start()

    def wait(self, check, timeout):
        import queue
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self._q.put(None)
                return None
            self.seen.append(line)
            if check(line):
                return line

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        return "".join(self.seen)


HOST_DIRS = ("/etc", "/var", "/dev")


def host_listing():
    """The host's /etc, /var and /dev: path -> (kind, size, mtime), size and
    time for files only (a folder's time moves with anyone's entries)."""
    import stat as st
    listing = {}
    for top in HOST_DIRS:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                try:
                    s = os.lstat(path)
                except OSError:
                    continue
                if st.S_ISDIR(s.st_mode):
                    listing[path] = ("dir", 0, 0)
                else:
                    listing[path] = (st.S_IFMT(s.st_mode), s.st_size, s.st_mtime_ns)
    return listing


def appliance_names(root):
    """The host paths of everything the root holds under /etc, /var, /dev."""
    names = set()
    for top in HOST_DIRS:
        for folder, dirs, files in os.walk(root + top):
            for name in dirs + files:
                names.add(os.path.join(folder, name)[len(root):])
    return names


def wait_until(check, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def moni_text(a):
    """Every monitoring log file under the root, and the output."""
    text = a.output()
    for folder, _, files in os.walk(a.path("/var/moni")):
        for name in files:
            with open(os.path.join(folder, name), errors="replace") as f:
                text += f.read()
    return text


# The monitoring log with its "System status" category.
MONI = {"monitoring": "on", "moniflags": "2"}


def display(a):
    """The simulated board's display line."""
    for line in a.read("/sim/gpio.state").splitlines():
        if line.startswith("display:"):
            return line
    return ""


def words(a, device):
    return a.read(device, "rb")[:4].hex()


