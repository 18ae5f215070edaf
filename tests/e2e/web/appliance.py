"""The built appliance in the appliance namespace, for every web suite that
needs the product's pages (not the engine's harness).

`Appliance(ns, root, binary, model=295, params={...}, romfs=None)` makes a
root as tests/e2e/appliance_run.cpp does: the model's identity from
tests/fixtures/product/, the test's etc/params.dat (the appliance address
198.18.0.2/24 added), the device pair of tests/e2e/device_pair.py and a
"romfs" link (the fixture tree tests/fixtures/web/romfs unless another is
given, e.g. the build's build/<flavour>/romfs). start(kickoff=...) runs the binary with
`ip netns exec` and KickOff in its environment, and is ready when the HTTP
port answers; stop() ends it by PID with SIGTERM. The pytest fixture
`appliance` (conftest.py) hands out a starter and, at the end, fails on a
non-zero exit or any sanitizer report in the output."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import device_pair  # noqa: E402

SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FIXTURE_ROMFS = os.path.join(SOURCE, "tests", "fixtures", "web", "romfs")
APP_ADDR = "198.18.0.2"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "WARNING: ThreadSanitizer")

# Host-global files the start-up writes, kept inside the root.
_HOST_FILES = {
    "proc/sys/vm/dirty_expire_centisecs": "30000\n",
    "proc/sys/vm/dirty_writeback_centisecs": "500\n",
    "sys/module/usbcore/parameters/usbfs_memory_mb": "16\n",
}


def appliance_binary():
    return os.environ.get("APPLIANCE_BINARY", "")


def _small_stack():
    # Every task thread gets the larger of its requested stack and this
    # limit: small, as the start scripts set it on the box.
    resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.RLIM_INFINITY))


class Appliance:
    def __init__(self, ns, root, binary, model=295, params=None, romfs=None):
        self.ns, self.root, self.binary = ns, root, binary
        self.proc = None
        self.out = os.path.join(root, "out.txt")
        self.runs = 0
        for d in ("proc", "etc/certs", "var", "tmp", "sim", "dev"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, "tests", "fixtures", "product",
                                 str(model)),
                    os.path.join(root, "proc", "product_params"))
        for rel, text in _HOST_FILES.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        lines = {"ip_addr": APP_ADDR, "ip_pfxlen": "24"}
        lines.update(params or {})
        with open(self.path("/etc/params.dat"), "w") as f:
            for k, v in lines.items():
                f.write("%s = %s\n" % (k, v))
        device_pair.put(root)
        os.symlink(romfs or FIXTURE_ROMFS, os.path.join(root, "romfs"))

    def path(self, appliance_path):
        return self.root + appliance_path

    def start(self, kickoff=0, port=80, timeout=60):
        env = dict(os.environ, APPLIANCE_ROOT=self.root, APPLIANCE_SIM="1",
                   TZ="UTC", KickOff=str(kickoff))
        self._log = open(self.out, "a")
        self._log.write("==== run %d KickOff=%d\n" % (self.runs, kickoff))
        self._log.flush()
        self.runs += 1
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns.app, self.binary], env=env,
            stdout=self._log, stderr=subprocess.STDOUT, preexec_fn=_small_stack)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("appliance ended:\n" + self.output()[-4000:])
            try:
                socket.create_connection((APP_ADDR, port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("appliance not answering:\n" + self.output()[-4000:])

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def pid(self):
        # "ip netns exec" execs the appliance: the PID is the appliance's.
        return self.proc.pid

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def stop(self, timeout=20):
        """SIGTERM by PID; the exit status (None when it was not running)."""
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.proc = None
        self._log.close()
        return rc
