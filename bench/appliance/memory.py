"""Resident size of the whole appliance before, during and after a load;
see memory.sh."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "appliance"))
import conftest as cf  # noqa: E402

MIB = 1024.0


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def smaps_summary(pid, top=8):
    """The mappings holding the most resident memory, summed by kind."""
    kinds = {}
    name = ""
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts[0] == "Rss:":
                kinds[name] = kinds.get(name, 0) + int(parts[1])
    rows = sorted(kinds.items(), key=lambda kv: -kv[1])[:top]
    text = ", ".join("%s %d KiB" % (os.path.basename(k) or k, v) for k, v in rows)
    # The anonymous mappings by size (8 MiB: thread stacks; 64 MiB: arenas).
    sizes = {}
    size = 0
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                anon = len(parts) <= 5
            elif parts[0] == "Size:":
                size = int(parts[1])
            elif parts[0] == "Rss:" and anon:
                n, r = sizes.get(size, (0, 0))
                sizes[size] = (n + 1, r + int(parts[1]))
    rows = sorted(sizes.items(), key=lambda kv: -kv[1][1])[:5]
    return text + "\n  anonymous by mapping size: " + ", ".join(
        "%d x %d KiB: %d KiB" % (n, sz, r) for sz, (n, r) in rows)


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def build_community():
    """The SNMP community the appliance under test was built with: the
    environment's APPLIANCE_SNMP_COMMUNITY (as ctest gives it), else the
    CMake cache of the build the binary comes from."""
    value = os.environ.get("APPLIANCE_SNMP_COMMUNITY")
    if value:
        return value, "APPLIANCE_SNMP_COMMUNITY"
    cache = os.path.join(cf.build_dir() or "", "CMakeCache.txt")
    if cf.build_dir():
        with open(cache) as f:
            m = re.search(r"^APPLIANCE_SNMP_COMMUNITY:[A-Z]+=(.*)$", f.read(), re.M)
        if m:
            return m.group(1), cache
    raise SystemExit("no APPLIANCE_SNMP_COMMUNITY: neither in the environment nor in the "
                     "CMake cache above %s" % cf.binary())


def usbload_path():
    path = os.path.join(os.path.dirname(os.path.abspath(cf.binary())), "..", "..",
                        "bench", "usb", "usbload")
    path = os.path.normpath(path)
    if not os.access(path, os.X_OK):
        raise SystemExit("no %s: scripts/build normal usbload" % path)
    return path


class Load:
    """One load process in the peer namespace, its output kept."""

    def __init__(self, ns, cpu, name, argv):
        self.name = name
        wrap = ("taskset", "-c", cpu) if cpu else ()
        self.proc = subprocess.Popen(ns.exec_args(ns.peer, *wrap, *argv), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.out = self.err = ""

    def running(self):
        return self.proc.poll() is None

    def finish(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.out, self.err = self.proc.communicate()
        return self.proc.returncode


class WalkLoop(threading.Thread):
    """snmpbulkwalk of the whole tree, again and again until the end;
    counts the walks that ended well and the variables they brought."""

    def __init__(self, ns, cpu, community, seconds):
        super().__init__(daemon=True)
        self.argv = ns.exec_args(ns.peer, *(("taskset", "-c", cpu) if cpu else ()),
                                 "snmpbulkwalk", "-v2c", "-c", community, "-t", "2", "-r", "1",
                                 "-Cr25", cf.APP_IP, "1.3.6")
        self.seconds = seconds
        self.walks = self.failed = self.answers = 0
        self.last_error = ""

    def run(self):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            r = subprocess.run(self.argv, capture_output=True, text=True)
            lines = [l for l in r.stdout.splitlines() if " = " in l]
            if r.returncode == 0 and lines:
                self.walks += 1
                self.answers += len(lines)
            else:
                self.failed += 1
                self.last_error = (r.stderr.strip() or "no variables")[-200:]


def loop_devices(a, ports):
    """The slots of the loop devices on the given ports, once all listed."""
    deadline = time.monotonic() + 30
    while True:
        found = {d["port"]: d for d in cf.device_list(a) if d.get("port") in ports}
        if len(found) == len(ports) or time.monotonic() > deadline:
            return [found[p] for p in sorted(found)]
        time.sleep(0.2)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--load", type=float, default=20, help="seconds of load")
    p.add_argument("--after", type=float, default=30, help="seconds after the load")
    p.add_argument("--settle", type=float, default=15, help="seconds of idle before the idle figure")
    p.add_argument("--cpu", default="", help="taskset list for the appliance")
    p.add_argument("--load-cpu", default="", help="taskset list for the load clients")
    p.add_argument("--usb-size", type=int, default=65536, help="bytes per USB transfer")
    p.add_argument("--smaps", action="store_true", help="where the resident memory lies")
    args = p.parse_args()
    community, source = build_community()
    usbload = usbload_path()
    print("SNMP community of the build: %r (from %s)" % (community, source))
    ns = cf.Namespaces()
    ns.up()
    root = tempfile.mkdtemp(prefix="aplm.", dir="/tmp")
    a = None
    failures = []
    try:
        # The web templates and catalogues of the build the binary comes from.
        subprocess.run([cf.MKROOT, "--romfs", cf.romfs(), root], check=True, stdout=subprocess.DEVNULL)
        # A key pair in place: no generation in the background.
        subprocess.run([os.path.join(cf.SOURCE, "scripts", "sim-certs"), root], check=True,
                       stdout=subprocess.DEVNULL)
        a = cf.Appliance(ns, root)
        a.start(wrapper=("taskset", "-c", args.cpu) if args.cpu else ())
        pid = a.proc.pid
        # Eight loop devices of their own (ports 1-3 hold the root's
        # loop, hid and msc devices), without interrupt IN traffic.
        ports = list(range(4, 12))
        for port in ports:
            r = a.simctl("plug", "id=m%d" % port, "model=loop", "port=%d" % port,
                         "period=0")
            if not r.stdout.startswith("ok"):
                raise SystemExit("simctl plug port %d: %s%s" % (port, r.stdout, r.stderr))
        time.sleep(args.settle)
        devs = loop_devices(a, ports)
        if len(devs) != len(ports):
            failures.append("only %d of %d loop devices listed" % (len(devs), len(ports)))
        idle = rss_kib(pid)
        print("idle after %.0f s: VmRSS %.1f MiB, threads %d" % (args.settle, idle / MIB, threads(pid)))
        if args.smaps:
            print("  " + smaps_summary(pid))

        secs = str(int(args.load))
        # Each USB client writes a transfer to its device and reads it back
        # (checked), two transfers in flight: data both ways.
        usb = [Load(ns, args.load_cpu, "usb port %d" % d["port"],
                    (usbload, "--host", cf.APP_IP, "--mode", "loop", "--size", str(args.usb_size),
                     "--depth", "2", "--seconds", secs, "--slot", str(d["slot"]), "--devport",
                     str(d["port"]), "--connect", "--setmode", "0")) for d in devs]
        # The server keeps a connection only when the request asks.
        web = [Load(ns, args.load_cpu, "web %s" % page,
                    ("wrk", "-t1", "-c25", "-d%ss" % secs, "-H", "Connection: keep-alive",
                     "http://%s%s" % (cf.APP_IP, page)))
               for page in ("/css/style.css", "/start.html")]
        walk = WalkLoop(ns, args.load_cpu, community, args.load)
        walk.start()
        peak, most = 0, 0
        t0 = time.monotonic()
        while (walk.is_alive() or any(x.running() for x in usb + web)) and \
                time.monotonic() - t0 < args.load + 30:
            peak = max(peak, rss_kib(pid))
            most = max(most, threads(pid))
            time.sleep(0.5)
        end = rss_kib(pid)
        print("load %s s (%d USB clients, 50 web clients, an SNMP bulk-walk loop): peak VmRSS %.1f MiB, "
              "%d threads at most; at its end %.1f MiB" % (secs, len(devs), peak / MIB, most, end / MIB))

        total_in = total_out = 0.0
        for x in usb:
            rc = x.finish()
            m = dict(w.split("=", 1) for w in x.out.split() if "=" in w)
            try:
                bin_, bout, s = float(m["in"]), float(m["out"]), float(m["secs"])
            except (KeyError, ValueError):
                bin_ = bout = 0.0
                s = 1.0
            print("  %-14s IN %6.2f MB/s  OUT %6.2f MB/s%s" % (
                x.name, bin_ / s / 1e6, bout / s / 1e6,
                "" if rc == 0 else "  (exit %d: %s)" % (rc, x.err.strip()[-160:])))
            if bin_ == 0 or bout == 0 or rc not in (0,):
                failures.append("%s moved no data or failed (exit %d)" % (x.name, rc))
            total_in += bin_ / s
            total_out += bout / s
        print("  %-14s IN %6.2f MB/s  OUT %6.2f MB/s" % ("USB in all", total_in / 1e6, total_out / 1e6))
        for x in web:
            rc = x.finish()
            rate = re.search(r"^Requests/sec:\s+([\d.]+)", x.out, re.M)
            bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", x.out)
            errs = re.search(r"Socket errors:.*", x.out)
            rps = float(rate.group(1)) if rate else 0.0
            print("  %-14s %8.0f req/s%s%s" % (x.name, rps,
                                                ", %s non-2xx/3xx" % bad.group(1) if bad else "",
                                                ", " + errs.group(0) if errs else ""))
            if rc != 0 or rps == 0 or bad:
                failures.append("%s: %s" % (x.name, "no answers" if rps == 0 else
                                            "error answers" if bad else "exit %d" % rc))
        walk.join()
        print("  %-14s %8.2f walks/s, %d walks of %d variables each on average, %d failed%s" % (
            "SNMP bulkwalk", walk.walks / args.load, walk.walks,
            walk.answers // walk.walks if walk.walks else 0, walk.failed,
            " (%s)" % walk.last_error if walk.failed else ""))
        if walk.walks == 0:
            failures.append("SNMP walk loop got no answers")

        time.sleep(args.after)
        after = rss_kib(pid)
        print("%.0f s after the load: VmRSS %.1f MiB, threads %d" % (args.after, after / MIB, threads(pid)))
        if args.smaps:
            print("  " + smaps_summary(pid))

        def target(name, value, op, limit):
            ok = value <= limit if op == "<=" else value >= limit
            print("  %-44s %8.1f  target %s %-5s %s" % (name, value, op, limit, "met" if ok else "NOT met"))
        print("Targets")
        target("idle VmRSS (MiB)", idle / MIB, "<=", 16)
        target("VmRSS %.0f s after the load - idle (MiB)" % args.after, (after - idle) / MIB, "<=", 2)
    finally:
        if a:
            a.stop()
        ns.down()
        subprocess.run(["rm", "-rf", root])
    if failures:
        print("BENCH FAILED: a load did not run, so the figures above do not count:")
        for f in failures:
            print("  " + f)
        sys.exit(1)


if __name__ == "__main__":
    main()
