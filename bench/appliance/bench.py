"""Measures the whole appliance; see run.sh."""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "appliance"))
import conftest as cf  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def web_answers(a):
    r = a.ns.peer_run("curl", "-s", "-o", "/dev/null", "-m", "2", "http://%s/" % cf.APP_IP, timeout=10)
    return r.returncode == 0


def timed_start(a):
    """Seconds from the start to the banner, to the first served USB
    client, and to both the USB server and the web server answering."""
    t0 = time.monotonic()
    a.start(wait=False)
    assert a.wait_for("alive on eth0", 60), a.output()[-2000:]
    banner = time.monotonic() - t0
    a.wait_ready(60)
    served = time.monotonic() - t0
    deadline = t0 + 60
    while not web_answers(a):
        assert time.monotonic() < deadline, "web server not answering"
        time.sleep(0.05)
    return banner, served, time.monotonic() - t0


def cpu_ticks(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    return {k: re.search(r"^%s:\s+(.*)$" % k, text, re.M).group(1)
            for k in ("VmRSS", "VmSize", "Threads")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--idle", type=float, default=60)
    args = p.parse_args()
    ns = cf.Namespaces()
    ns.up()
    root = tempfile.mkdtemp(prefix="aplb.", dir="/tmp")
    try:
        # The web templates and catalogues of the build the binary comes from.
        subprocess.run([cf.MKROOT, "--romfs", cf.romfs(), root], check=True, stdout=subprocess.DEVNULL)
        a = cf.Appliance(ns, root)
        banner, served, both = timed_start(a)
        print("cold start (key pair generated in the background): banner %.2f s, first USB client %.2f s, "
              "USB server and web answer %.2f s" % (banner, served, both))
        cert = a.path("/etc/certs/cert_srv.pem")
        t0 = time.monotonic()
        while not os.path.exists(cert) and time.monotonic() - t0 < 600:
            time.sleep(0.2)
        print("key pair ready %.1f s after the banner check" % (time.monotonic() - t0))
        t0 = time.monotonic()
        a.signal(signal.SIGTERM)
        rc = a.wait_exit(30)
        print("SIGTERM to exit: %.2f s (exit code %s)" % (time.monotonic() - t0, rc))

        banner, served, both = timed_start(a)
        print("warm start: banner %.2f s, first USB client %.2f s, USB server and web answer %.2f s"
              % (banner, served, both))
        pid = a.proc.pid
        time.sleep(2)
        c0, t0 = cpu_ticks(pid, pid), time.monotonic()
        time.sleep(args.idle)
        share = (cpu_ticks(pid, pid) - c0) / TICK / (time.monotonic() - t0)
        print("idle %.0f s: main thread CPU %.2f %%" % (args.idle, 100 * share))
        secs = min(args.idle, 20)
        r = subprocess.run(["timeout", "-s", "INT", str(secs), "strace", "-c", "-f", "-p", str(pid)],
                           capture_output=True, text=True)
        total = [l for l in r.stderr.splitlines() if l.strip().endswith("total")]
        calls = int(total[0].split()[3]) if total else 0
        print("idle system calls: %.0f per second (strace -c -f over %.0f s)" % (calls / secs, secs))

        a.simctl("plug", "id=b4", "model=loop", "port=4")
        time.sleep(1)
        devs = cf.device_list(a)
        holders = [subprocess.Popen(["ip", "netns", "exec", ns.peer, cf.USBCLI, "--host", cf.APP_IP,
                                     "connect", "--hold", "--seconds", "15", str(d["slot"]), str(d["port"])],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for d in devs[:4]]
        time.sleep(3)
        s = status(pid)
        print("with %d USB clients connected: VmRSS %s, VmSize %s, threads %s"
              % (len(holders), s["VmRSS"], s["VmSize"], s["Threads"]))
        for h in holders:
            h.wait(30)
        a.stop()
    finally:
        ns.down()
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
