"""Resident size of the whole appliance before, during and after a load;
see memory.sh."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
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


def peer(ns, *argv, **kw):
    return subprocess.Popen(ns.exec_args(ns.peer, *argv), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **kw)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--load", type=float, default=20, help="seconds of load")
    p.add_argument("--after", type=float, default=30, help="seconds after the load")
    p.add_argument("--settle", type=float, default=15, help="seconds of idle before the idle figure")
    p.add_argument("--cpu", default="", help="taskset list for the appliance")
    p.add_argument("--smaps", action="store_true", help="where the resident memory lies")
    args = p.parse_args()
    community = os.environ.get("APPLIANCE_SNMP_COMMUNITY", "public")
    ns = cf.Namespaces()
    ns.up()
    root = tempfile.mkdtemp(prefix="aplm.", dir="/tmp")
    a = None
    try:
        subprocess.run([cf.MKROOT, root], check=True, stdout=subprocess.DEVNULL)
        # A key pair in place: no generation in the background.
        subprocess.run([os.path.join(cf.SOURCE, "scripts", "sim-certs"), root], check=True,
                       stdout=subprocess.DEVNULL)
        a = cf.Appliance(ns, root)
        a.start(wrapper=("taskset", "-c", args.cpu) if args.cpu else ())
        pid = a.proc.pid
        for port in range(4, 9):
            a.simctl("plug", "id=m%d" % port, "model=loop", "port=%d" % port)
        time.sleep(args.settle)
        idle = rss_kib(pid)
        print("idle after %.0f s: VmRSS %.1f MiB, threads %d" % (args.settle, idle / MIB, threads(pid)))
        if args.smaps:
            print("  " + smaps_summary(pid))

        devs = cf.device_list(a)[:8]
        secs = str(int(args.load))
        load = [peer(ns, cf.USBCLI, "--host", cf.APP_IP, "connect", "--hold", "--seconds", secs,
                     str(d["slot"]), str(d["port"])) for d in devs]
        load.append(peer(ns, "wrk", "-t2", "-c25", "-d%ss" % secs, "http://%s/css/style.css" % cf.APP_IP))
        load.append(peer(ns, "wrk", "-t2", "-c25", "-d%ss" % secs, "http://%s/index.html" % cf.APP_IP))
        walk = peer(ns, "bash", "-c", "end=$((SECONDS+%s)); while [ $SECONDS -lt $end ]; do "
                    "snmpwalk -v2c -c %s -t 2 -r 1 %s 1.3.6 >/dev/null 2>&1; done" % (secs, community, cf.APP_IP))
        load.append(walk)
        peak, most = 0, 0
        t0 = time.monotonic()
        while any(x.poll() is None for x in load) and time.monotonic() - t0 < args.load + 30:
            peak = max(peak, rss_kib(pid))
            most = max(most, threads(pid))
            time.sleep(0.5)
        for x in load:
            if x.poll() is None:
                x.kill()
                x.wait()
        end = rss_kib(pid)
        print("load %s s (%d USB clients, 50 web clients, an SNMP walk loop): peak VmRSS %.1f MiB, "
              "%d threads at most; at its end %.1f MiB" % (secs, len(devs), peak / MIB, most, end / MIB))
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


if __name__ == "__main__":
    main()
