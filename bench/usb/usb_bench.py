"""Driver of run-usb-bench.sh: sets up the namespaces, the appliance root and
the server harness, runs every case with bench/usb/usbload and prints the
table and the ratios. Figures are MB/s (10^6 bytes per second).

The TLS cases are also held to their cipher-bound ideal: what the server
would spend if TLS added nothing but the cipher. AES-256-GCM is measured on
the first core the bench may run on (`openssl speed -evp aes-256-gcm` on
16 KiB blocks, pinned with taskset), as seconds per GiB; the ideal CPU per
GiB of a TLS case is the plain case's own server CPU per GiB (same
direction, request size and depth, from the S1 row) plus that cipher time,
i.e. the rate 1 / (1/plain + 1/AES-GCM) in GiB per CPU second. The ratio
printed is the ideal CPU per GiB over the TLS row's server CPU per GiB
(1.00: the TLS session costs only its cipher); the target is 0.85.

A plain row and its TLS row measured minutes apart see different loads
(the plain rows alone moved between 0.27 and 0.61 s/GiB in one run), so
the ideal lines take their figures from a run of their own: for each
case, the plain and the TLS load in turns, --rounds times each, and the
medians of their CPU per GiB. The server decrypts on OUT and encrypts on
IN: the cipher time is openssl's figure for that direction."""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import netns  # noqa: E402

USB_LIMIT = 13 * 512 * 8000 / 1e6  # high-speed bulk, MB/s
APP, PEER = netns.APP4, netns.PEER4
SIZES = [512, 4096, 65536, 1 << 20, 16 << 20]
MODES_SET = {"bulk-in": 1, "bulk-out": 2, "loop": 0}


def sh(*args, check=True, **kw):
    return subprocess.run(args, check=check, **kw)


def human(n):
    for unit, div in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= div and n % div == 0:
            return "%d %s" % (n // div, unit)
    return "%d B" % n


class Bench:
    def __init__(self, a):
        self.a = a
        self.build = os.path.abspath(a.build)
        self.pair = netns.Pair()
        self.app = self.peer = None
        self.root = tempfile.mkdtemp(prefix="usbbench.")
        self.rows = []
        self.harness = None
        self.echo = None
        self.plain = self.tls = None
        self.slot = None
        self.wrap = []  # a tool the harness runs under (usb_instr.py)
        self.aes = None  # AES-256-GCM bytes per second on the bench's core
        # by mode (bulk-out: decrypt), and the ideal lines' own pairs:
        # (mode, size, depth) -> (plain, TLS) medians of CPU s per GiB.
        self.pairs = {}

    # -- namespaces
    def up(self):
        self.pair.up()
        self.app, self.peer = self.pair.app, self.pair.peer
        # GbE both ways: the appliance's NIC is the bottleneck.
        for ns, dev in ((self.app, netns.APP_IF), (self.peer, self.pair.veth)):
            sh("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev,
               "root", "tbf", "rate", "1gbit", "burst", "128kb", "latency",
               "10ms")

    def down(self):
        for p in (self.harness, self.echo):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.pair.down()
        shutil.rmtree(self.root, ignore_errors=True)

    def in_app(self, *args):
        return ("ip", "netns", "exec", self.app) + args

    def in_peer(self, *args):
        return ("ip", "netns", "exec", self.peer) + args

    # -- the harness
    def make_root(self):
        r = self.root
        for d in ("proc", "etc", "sim", "sys/module/usbcore/parameters"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, "tests", "fixtures", "product",
                                 "295"), os.path.join(r, "proc",
                                                     "product_params"))
        with open(os.path.join(r, "etc", "params.dat"), "w") as f:
            f.write("sys_name = bench\n")
        # What the start-up writes on a machine with more than 128 MiB free.
        with open(os.path.join(r, "sys/module/usbcore/parameters/"
                                  "usbfs_memory_mb"), "w") as f:
            f.write("512\n")
        sh(os.path.join(SOURCE, "scripts", "sim-certs"), r,
           stdout=subprocess.DEVNULL)

    def start_harness(self):
        self.make_root()
        env = dict(os.environ, APPLIANCE_ROOT=self.root, APPLIANCE_SIM="1",
                   TZ="UTC")
        out = open(os.path.join(self.root, "harness.out"), "w")
        self.harness = subprocess.Popen(
            self.in_app(*self.wrap, os.path.join(self.build, "tests",
                                                 "harness", "usbsrv_harness")),
            env=env, stdout=out, stderr=subprocess.STDOUT)
        for _ in range(3000 if self.wrap else 300):
            text = open(os.path.join(self.root, "harness.out")).read()
            m = re.search(r"^ready plain=(\d+) tls=(\d+)", text, re.M)
            if m:
                self.plain, self.tls = int(m.group(1)), int(m.group(2))
                break
            if self.harness.poll() is not None:
                raise SystemExit("harness ended:\n" + text)
            time.sleep(0.1)
        else:
            raise SystemExit("harness not ready")
        # The port mapping comes with the hot-plug watcher, which may start
        # just after the listeners.
        for _ in range(50):
            if self.simctl("plug id=bench model=loop port=1 fifo=%d period=0"
                           % (80 << 20), may_fail=True):
                break
            time.sleep(0.1)
        sys.path.insert(0, os.path.join(SOURCE, "tools", "usbclient"))
        for _ in range(100):
            p = sh(*self.in_app(os.path.join(SOURCE, "tools", "usbclient",
                                             "usbcli"), "--host", APP,
                                "--port", str(self.plain), "list"),
                   capture_output=True, text=True, check=False)
            for line in p.stdout.splitlines():
                e = json.loads(line)
                if e.get("port") == 1 and "slot" in e:
                    self.slot = e["slot"]
                    return
            time.sleep(0.1)
        raise SystemExit("the loop device never showed in the list")

    def simctl(self, line, may_fail=False):
        p = sh(os.path.join(SOURCE, "tools", "usbsim", "simctl"), "--socket",
               os.path.join(self.root, "sim", "usb", "ctl"), *line.split(),
               capture_output=True, text=True, check=False)
        if p.stdout.startswith("ok"):
            return True
        if not may_fail:
            raise SystemExit("simctl %s: %s%s" % (line, p.stdout, p.stderr))
        return False

    def cpu_ticks(self):
        """The harness's CPU time without the simulated host controller's
        bus threads ("simbusN", alive for the whole run): what the server
        itself spends. The process's total still holds the time of client
        threads that have ended."""
        def ticks(path):
            with open(path) as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            return head.split("(", 1)[1], int(fields[11]) + int(fields[12])
        pid = self.harness.pid
        _, total = ticks("/proc/%d/stat" % pid)
        task = "/proc/%d/task" % pid
        for tid in os.listdir(task):
            try:
                name, t = ticks(os.path.join(task, tid, "stat"))
            except OSError:
                continue
            if name.startswith("simbus"):
                total -= t
        return total

    # -- one case
    def load(self, where, host, port, mode, size, depth, tls=False,
             device=True):
        args = [os.path.join(self.build, "bench", "usb", "usbload"), "--host",
                host, "--port", str(port), "--mode", mode, "--size",
                str(size), "--depth", str(depth), "--seconds",
                str(self.a.seconds)]
        if tls:
            args.append("--tls")
        if device:
            args += ["--slot", str(self.slot), "--devport", "1", "--connect"]
            if mode in MODES_SET:
                args += ["--setmode", str(MODES_SET[mode])]
        cmd = (self.in_app if where == "app" else self.in_peer)(*args)
        for attempt in range(20):
            p = sh(*cmd, capture_output=True, text=True, check=False)
            # The previous run's connection may still hold the device.
            if p.returncode == 3 and "setup request" in p.stderr:
                time.sleep(0.2)
                continue
            break
        if p.returncode not in (0, 4) or not p.stdout.strip():
            return {"error": "exit %d: %s" % (p.returncode,
                                             p.stderr.strip()[-200:])}
        # 4: some transfers ended with an error status (counted).
        return {k: float(v) for k, v in
                (w.split("=") for w in p.stdout.split())}

    def row(self, run, size, depth, r, cpu=None, limit=None, note=""):
        self.rows.append(dict(run=run, size=size, depth=depth, r=r, cpu=cpu,
                              limit=limit, note=note))
        self.print_row(self.rows[-1])

    def wanted(self, run):
        """True when the run's family (B0 ... S4) is to be measured."""
        return not self.a.only or run.split()[0] in self.a.only

    def server_case(self, run, mode, size, depth, tls=False, where="app",
                    limit=False):
        if not self.wanted(run):
            return {}
        # The server listens on the interface's address only; from inside
        # its own namespace that is the loopback path.
        host = APP
        port = self.tls if tls else self.plain
        t0 = self.cpu_ticks()
        r = self.load(where, host, port, mode, size, depth, tls)
        cpu = (self.cpu_ticks() - t0) / os.sysconf("SC_CLK_TCK")
        self.row("%s %s%s" % (run, mode, " tls" if tls else ""), size, depth,
                 r, cpu, limit)
        return r

    # -- output
    @staticmethod
    def rates(r):
        if "error" in r or not r.get("secs"):
            return None, None
        return r["in"] / r["secs"] / 1e6, r["out"] / r["secs"] / 1e6

    def print_header(self):
        print("| run | request size | in flight | IN MB/s | OUT MB/s | "
              "% of limit | p50/p95/p99 µs | server CPU s/GiB |")
        print("|---|---|---|---|---|---|---|---|")
        sys.stdout.flush()

    def print_row(self, w):
        r = w["r"]
        i, o = self.rates(r)
        if i is None:
            cells = [r.get("error", "no result")] + [""] * 4
        else:
            pct = ""
            if w["limit"]:
                pct = "%.1f" % ((i + o) / w["limit"] * 100)
            lat = ("%.0f/%.0f/%.0f" % (r["p50"], r["p95"], r["p99"])
                   if "p50" in r else "")
            gib = (r["in"] + r["out"]) / (1 << 30)
            cpu = ("%.2f" % (w["cpu"] / gib) if w["cpu"] is not None
                   and gib > 0.001 else "")
            cells = ["%.1f" % i, "%.1f" % o, pct, lat, cpu]
        if r.get("errors"):
            w["note"] = "%d of %d failed" % (r["errors"], r["n"])
        size = human(w["size"]) if w["size"] else ""
        print("| %s%s | %s | %s | %s |" % (
            w["run"], (" (%s)" % w["note"]) if w["note"] else "", size,
            w["depth"] or "", " | ".join(cells)))
        sys.stdout.flush()

    # -- baselines
    def b0(self):
        if not shutil.which("iperf3"):
            for run in ("B0 iperf3 loopback", "B0 iperf3 veth tbf"):
                self.row(run, 0, 0, {"error": "iperf3 not installed"})
            return
        secs = str(max(1, int(self.a.seconds)))
        for run, server_ns, client_ns, host in (
                ("B0 iperf3 loopback", self.in_app, self.in_app, "127.0.0.1"),
                ("B0 iperf3 veth tbf", self.in_app, self.in_peer, APP)):
            res = {}
            for rev, key in (("-R", "in"), (None, "out")):
                srv = subprocess.Popen(server_ns("iperf3", "-s", "-1", "-p",
                                                 "5201"),
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                time.sleep(0.3)
                args = ["iperf3", "-c", host, "-p", "5201", "-t", secs, "-J"]
                if rev:
                    args.append(rev)
                p = sh(*client_ns(*args), capture_output=True, text=True,
                       check=False)
                try:
                    srv.wait(10)
                except subprocess.TimeoutExpired:
                    srv.kill()
                    srv.wait()
                try:
                    bps = json.loads(p.stdout)["end"]["sum_received"][
                        "bits_per_second"]
                    res[key] = bps / 8
                except (ValueError, KeyError):
                    res = {"error": "iperf3: " + p.stderr.strip()[-100:]}
                    break
            if "error" not in res:
                res = {"in": res["in"], "out": res["out"], "secs": 1.0}
            self.row(run, 0, 0, res)

    def b1(self):
        self.echo = subprocess.Popen(
            self.in_app(os.path.join(self.build, "bench", "usb",
                                     "echo_server"), "9300"),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.echo.stdout.readline()
        for mode in ("bulk-in", "bulk-out"):
            for size in self.sizes():
                for depth in self.depths():
                    r = self.load("app", "127.0.0.1", 9300, mode, size, depth,
                                  device=False)
                    self.row("B1 echo %s" % mode, size, depth, r)

    def b2(self):
        secs = str(self.a.seconds)
        p = sh(os.path.join(self.build, "bench", "usb", "sim_direct"),
               "--seconds", secs, "--throttled-seconds", secs,
               capture_output=True, text=True, check=False)
        for line in p.stdout.splitlines():
            m = re.match(r"int rtt: p50 (\d+) us p95 (\d+) us p99 (\d+) us",
                         line)
            if m:
                self.row("B2 sim_direct int-rtt", 8, 1,
                         {"in": 0, "out": 0, "secs": 1.0,
                          "p50": float(m.group(1)), "p95": float(m.group(2)),
                          "p99": float(m.group(3))})
                continue
            m = re.match(r"(in |out) (unthrottled|throttled).*?:\s+([\d.]+) "
                         r"MB/s", line)
            if m:
                d = m.group(1).strip()
                rate = float(m.group(3)) * 1e6
                r = {"in": rate if d == "in" else 0,
                     "out": rate if d == "out" else 0, "secs": 1.0}
                self.row("B2 sim_direct %s %s" % (d, m.group(2)), 65536, 1, r,
                         limit=USB_LIMIT if m.group(2) == "throttled"
                         else None)
        if p.returncode != 0 or not any(
                w["run"].startswith("B2") for w in self.rows):
            self.row("B2 sim_direct", 0, 0,
                     {"error": "exit %d: %s" % (p.returncode,
                                                p.stderr.strip()[-200:])})

    # -- matrices
    def sizes(self):
        return [65536] if self.a.smoke else SIZES

    def depths(self):
        return [1] if self.a.smoke else [1, 4]

    def s_runs(self):
        for mode in ("bulk-in", "bulk-out", "loop"):
            for size in self.sizes():
                for depth in self.depths():
                    self.server_case("S1", mode, size, depth)
        for mode in ("int-rtt", "ctl-rtt"):
            for depth in self.depths():
                self.server_case("S1", mode, 8 if mode == "int-rtt" else 18,
                                 depth)
        if not self.a.smoke:
            # The small appliance's usbfs limit.
            self.simctl("memlimit mb=16")
            self.server_case("S1 usbfs 16 MiB", "bulk-out", 16 << 20, 4)
            self.simctl("memlimit mb=512")
        self.simctl("throttle bus=1 rate=high")
        s2 = ([(65536, 1), (1 << 20, 1)] if self.a.smoke else
              [(65536, 1), (65536, 4), (1 << 20, 1), (1 << 20, 2),
               (1 << 20, 4), (16 << 20, 2)])
        for mode in ("bulk-in", "bulk-out"):
            for size, depth in s2:
                self.server_case("S2", mode, size, depth, limit=USB_LIMIT)
        self.server_case("S4", "bulk-in", 1 << 20, 4 if not self.a.smoke
                         else 1, tls=True, limit=USB_LIMIT)
        self.server_case("S4", "bulk-out", 1 << 20, 4 if not self.a.smoke
                         else 1, tls=True, limit=USB_LIMIT)
        self.simctl("throttle bus=1 rate=off")
        for mode in ("bulk-in", "bulk-out"):
            for size, depth in ([(1 << 20, 1)] if self.a.smoke else
                                [(65536, 4), (1 << 20, 4)]):
                self.server_case("S3", mode, size, depth, where="peer")
        for mode in ("bulk-in", "bulk-out"):
            for size in ([65536] if self.a.smoke else
                         [65536, 1 << 20, 16 << 20]):
                for depth in self.depths():
                    self.server_case("S4", mode, size, depth, tls=True)

    def tools_runs(self):
        """perf stat and strace -c over one S1 case, outside the table."""
        for name, tool in (("perf stat", ["perf", "stat", "-p"]),
                           ("strace -c -f", ["strace", "-c", "-f", "-p"])):
            if not shutil.which(tool[0]):
                continue
            t = subprocess.Popen(tool + [str(self.harness.pid)],
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
            time.sleep(0.5)
            r = self.load("app", APP, self.plain, "bulk-in", 1 << 20,
                          4)
            t.send_signal(signal.SIGINT)
            out = t.communicate(timeout=30)[0]
            print("\n### %s over S1 bulk-in 1 MiB x4 (%s)\n" % (name, r))
            print("```")
            print(out.strip()[-4000:])
            print("```")
            m = re.search(r"^\s*100\.00\s+[\d.]+\s+\d+\s+(\d+)\s", out, re.M)
            if m and "in" in r:
                pieces = r["in"] / 65536
                print("syscalls per 64 KiB piece: %.2f"
                      % (int(m.group(1)) / pieces))

    def measure_aes(self):
        """AES-256-GCM bytes per second on one core the bench may use, by
        the server's direction (bulk-out: it decrypts, bulk-in: it
        encrypts), or None when openssl cannot tell."""
        core = min(os.sched_getaffinity(0))
        aes = {}
        for mode, how in (("bulk-out", ["-decrypt"]), ("bulk-in", [])):
            p = sh("taskset", "-c", str(core), "openssl", "speed", "-evp",
                   "aes-256-gcm", *how, "-bytes", "16384", "-seconds", "2",
                   capture_output=True, text=True, check=False)
            m = re.search(r"^AES-256-GCM\s+([\d.]+)k\s*$", p.stdout,
                          re.M | re.I)
            if not m:
                print("AES-256-GCM: openssl speed gave no figure (%s)"
                      % p.stderr.strip()[-100:])
                return None
            aes[mode] = float(m.group(1)) * 1000
            print("AES-256-GCM %s on core %d: %.0f MB/s (%.3f s/GiB)"
                  % ("decrypt" if how else "encrypt", core, aes[mode] / 1e6,
                     (1 << 30) / aes[mode]))
        self.aes = aes
        return self.aes

    def paired_runs(self):
        """The ideal lines' figures: each TLS case of 1 MiB and 16 MiB and
        its plain case in turns, --rounds times each; the medians of their
        server CPU per GiB (see the module's docstring)."""
        cases = [(mode, size, depth) for mode in ("bulk-out", "bulk-in")
                 for size in (1 << 20, 16 << 20) if size in self.sizes()
                 for depth in self.depths()]
        if not cases:
            return
        print("\n### Plain and TLS in turns (%d rounds of %s s, server CPU "
              "s/GiB, medians)\n" % (self.a.rounds, self.a.seconds))
        for mode, size, depth in cases:
            got = {False: [], True: []}
            for _ in range(self.a.rounds):
                for tls in (False, True):
                    t0 = self.cpu_ticks()
                    r = self.load("app", APP, self.tls if tls else
                                  self.plain, mode, size, depth, tls)
                    cpu = (self.cpu_ticks() - t0) / os.sysconf("SC_CLK_TCK")
                    gib = (r.get("in", 0) + r.get("out", 0)) / (1 << 30)
                    if "error" not in r and gib > 0.001:
                        got[tls].append(cpu / gib)
            text = "%s %s x%d" % (mode, human(size), depth)
            if not got[False] or not got[True]:
                print("- %s: failed" % text)
                continue
            plain = statistics.median(got[False])
            tls = statistics.median(got[True])
            self.pairs[(mode, size, depth)] = (plain, tls)
            print("- %s: plain %.3f (%s), TLS %.3f (%s)" % (
                text, plain, " ".join("%.3f" % v for v in got[False]), tls,
                " ".join("%.3f" % v for v in got[True])))
        sys.stdout.flush()

    def find_cpu(self, prefix, size, depth):
        """Server CPU seconds per GiB of the first unthrottled row whose run
        starts with prefix, or None."""
        for w in self.rows:
            if (w["run"].startswith(prefix) and w["size"] == size and
                    w["depth"] == depth and not w["limit"] and
                    w["cpu"] is not None and "error" not in w["r"]):
                gib = (w["r"].get("in", 0) + w["r"].get("out", 0)) / (1 << 30)
                if gib > 0.001:
                    return w["cpu"] / gib
        return None

    def ideal_lines(self):
        """Each TLS case against its cipher-bound ideal (see the module's
        docstring)."""
        for mode in ("bulk-out", "bulk-in"):
            for size in (1 << 20, 16 << 20):
                if size not in self.sizes():
                    continue
                for depth in self.depths():
                    text = "TLS %s / cipher-bound ideal, %s x%d" % (
                        mode, human(size), depth)
                    pair = self.pairs.get((mode, size, depth))
                    if pair:
                        plain, tls = pair
                    else:
                        tls = self.find_cpu("S4 %s tls" % mode, size, depth)
                        plain = self.find_cpu("S1 %s" % mode, size, depth)
                    if not (tls and plain and self.aes):
                        print("- %s: n/a (target >= 0.85)" % text)
                        continue
                    ideal = plain + (1 << 30) / self.aes[mode]
                    r = ideal / tls
                    print("- %s: %.2f (server CPU %.3f s/GiB, ideal %.3f = "
                          "plain %.3f + AES-GCM %.3f; target >= 0.85 %s)"
                          % (text, r, tls, ideal, plain, ideal - plain,
                             "met" if r >= 0.85 else "NOT met"))

    def find(self, prefix, size=None, depth=None, throttled=None):
        """The first row whose run starts with prefix: (MB/s both ways, the
        result), or (None, None). throttled False/True: only rows without
        (with) a limit."""
        for w in self.rows:
            if w["run"].startswith(prefix) and \
                    (size is None or w["size"] == size) and \
                    (depth is None or w["depth"] == depth) and \
                    (throttled is None or bool(w["limit"]) == throttled):
                i, o = self.rates(w["r"])
                if i is not None:
                    return i + o, w["r"]
        return None, None

    def target_ratios(self):
        """The ratios the server is held to, each against its target
        (reported, never a failure)."""
        def ratio(a, b):
            return "%.2f" % (a / b) if a and b else "n/a"

        def line(text, a, b, target):
            r = ratio(a, b)
            mark = ""
            if r != "n/a":
                mark = " met" if a / b >= target else " NOT met"
            print("- %s: %s (target >= %.2f%s)" % (text, r, target, mark))

        print("\n### Targets\n")
        b2_out, _ = self.find("B2 sim_direct out unthrottled")
        for size in (1 << 20, 16 << 20):
            if size not in self.sizes():
                continue
            out, _ = self.find("S1 bulk-out", size, 1, throttled=False)
            inn, _ = self.find("S1 bulk-in", size, 1, throttled=False)
            echo, _ = self.find("B1 echo bulk-out", size, 1)
            line("plain OUT / plain IN, %s x1" % human(size), out, inn, 0.8)
            line("plain OUT / framing echo OUT (B1), %s x1" % human(size),
                 out, echo, 0.8)
            line("plain OUT / simulated host OUT ceiling (B2), %s x1"
                 % human(size), out, b2_out, 0.8)
        for mode in ("bulk-in", "bulk-out"):
            for size in (65536, 1 << 20, 16 << 20):
                if size not in self.sizes():
                    continue
                for depth in self.depths():
                    tls, _ = self.find("S4 %s tls" % mode, size, depth,
                                       throttled=False)
                    plain, _ = self.find("S1 %s" % mode, size, depth,
                                         throttled=False)
                    line("TLS / plain %s, %s x%d" % (mode, human(size),
                                                      depth),
                         tls, plain, 0.8)
        self.ideal_lines()
        # Server CPU per GiB of every unthrottled server row of 64 KiB and
        # more, against the cheapest.
        cpu = []
        for w in self.rows:
            i, o = self.rates(w["r"])
            if (i is None or w["cpu"] is None or w["limit"] or
                    not w["run"].startswith(("S1 ", "S3 ", "S4 "))
                    or w["size"] < 65536):
                continue
            gib = (w["r"]["in"] + w["r"]["out"]) / (1 << 30)
            if gib > 0.001:
                cpu.append((w["cpu"] / gib, "%s %s x%d" % (
                    w["run"], human(w["size"]), w["depth"])))
        if cpu:
            best, worst = min(cpu), max(cpu)
            print("- server CPU per GiB, rows of 64 KiB and more: best %.2f s "
                  "(%s), worst %.2f s (%s): %.2f x the best (target <= 1.50%s)"
                  % (best[0], best[1], worst[0], worst[1], worst[0] / best[0],
                     " met" if worst[0] / best[0] <= 1.5 else " NOT met"))

    def ratios(self):
        find = self.find
        print("\n### Ratios\n")
        for size in self.sizes():
            for mode in ("bulk-in", "bulk-out"):
                s1, _ = find("S1 %s" % mode, size, 1, throttled=False)
                b1, _ = find("B1 echo %s" % mode, size, 1)
                s4, _ = find("S4 %s tls" % mode, size, 1, throttled=False)
                if s1 and b1:
                    line = "- %s %s, 1 in flight: S1/B1 %.2f" % (
                        mode, human(size), s1 / b1)
                    if s4:
                        line += ", S4/S1 %.2f" % (s4 / s1)
                    print(line)
        _, i1 = find("S1 int-rtt", depth=1)
        _, e1 = find("B1 echo bulk-in", 512, 1)
        _, s2 = find("B2 sim_direct int-rtt")
        if i1 and e1 and "p50" in i1:
            print("- int-rtt p50 %.0f µs, B1 512 B p50 %.0f µs: added %.0f µs"
                  % (i1["p50"], e1["p50"], i1["p50"] - e1["p50"]))
            if s2 and "p50" in s2:
                # The bus polls the endpoint once per microframe: the
                # client's round trip fits inside that wait.
                print("- int-rtt p50 against the simulated bus's own round "
                      "trip (B2 p50 %.0f µs): %+.0f µs"
                      % (s2["p50"], i1["p50"] - s2["p50"]))
        b0, _ = find("B0 iperf3 veth tbf")
        for mode in ("bulk-in", "bulk-out"):
            s3, _ = find("S3 %s" % mode, 1 << 20)
            if s3 and b0:
                print("- S3 %s 1 MiB: %.0f %% of B0 over tbf (both "
                      "directions' sum %.1f MB/s)" % (mode, s3 / (b0 / 2) *
                                                      100, b0))
        self.target_ratios()

    def run(self):
        print("USB server benchmarks: %d cores, build %s, %s, %s s per case"
              % (os.cpu_count(), os.path.basename(self.build),
                 time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                 self.a.seconds))
        print("load: %s\n" % open("/proc/loadavg").read().strip())
        if self.wanted("S4"):
            self.measure_aes()
        self.print_header()
        for run, baseline in (("B0", self.b0), ("B1", self.b1),
                              ("B2", self.b2)):
            if self.wanted(run):
                baseline()
        self.start_harness()
        self.s_runs()
        if self.wanted("S4"):
            self.paired_runs()
        if not self.a.smoke and not self.a.only:
            self.tools_runs()
        self.ratios()
        bad = [w for w in self.rows if "error" in w["r"]]
        return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--only", default="",
                    help="comma-separated run families to measure, e.g. "
                    "S1,S4 (default: all)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of each plain/TLS pair behind the "
                    "cipher-bound ideal lines (medians; --smoke: 1)")
    ap.add_argument("--build", default=os.path.join(SOURCE, "build",
                                                    "normal"))
    a = ap.parse_args()
    a.only = [x.strip() for x in a.only.split(",") if x.strip()]
    if a.smoke:
        a.seconds = 1
        a.rounds = 1
    a.rounds = max(1, a.rounds)
    a.seconds = min(max(a.seconds, 0.2), 30)
    b = Bench(a)
    try:
        b.up()
        return b.run()
    finally:
        b.down()


if __name__ == "__main__":
    sys.exit(main())
