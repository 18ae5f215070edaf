"""Instructions the USB server spends per GiB moved, and its system calls
per MiB: the load-independent view of the server rows of run-usb-bench.sh.

  bench/usb/usb_instr.py [--build DIR] [--seconds N] [--rows R,...] [--strace]

Runs the server harness under valgrind's callgrind and, for each row,
zeroes the counters, runs usbload for N seconds and dumps them; with
--strace the harness runs natively and strace -c -f counts each row's
system calls per MiB instead. The instructions of the simulated host controller's
bus worker (SimBus::run and what it calls) are left out, as the benchmark
leaves its CPU time out. Rows: <S1|S4>:<bulk-in|bulk-out>:<size>:<depth>,
e.g. S4:bulk-out:1M:1. Needs root (namespaces), valgrind and strace."""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usb_bench  # noqa: E402

DEFAULT_ROWS = ",".join(
    "%s:%s:%s:1" % (run, mode, size)
    for run in ("S1", "S4") for mode in ("bulk-out", "bulk-in")
    for size in ("64K", "1M", "16M"))


def parse_size(text):
    mult = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:].upper(), 1)
    return int(text.rstrip("KkMm")) * mult


class Instr(usb_bench.Bench):
    def __init__(self, a):
        super().__init__(a)
        self.out_dir = os.path.join(self.root, "cg")
        os.makedirs(self.out_dir, exist_ok=True)
        self.wrap = []
        if not a.strace:
            self.wrap = ["valgrind", "--tool=callgrind",
                         "--callgrind-out-file=" +
                         os.path.join(self.out_dir, "cg.out"),
                         "--dump-instr=no"]

    def callgrind(self, *args):
        return subprocess.run(("callgrind_control",) + args + (
            str(self.harness.pid),), capture_output=True, text=True)

    def measure(self, run, mode, size, depth):
        tls = run == "S4"
        port = self.tls if tls else self.plain
        if not self.a.strace:
            for f in glob.glob(os.path.join(self.out_dir, "cg.out*")):
                os.unlink(f)
            self.callgrind("-z")
        if self.a.strace:
            t = subprocess.Popen(["strace", "-c", "-f", "-p",
                                  str(self.harness.pid)],
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
            time.sleep(0.5)
        r = self.load("app", usb_bench.APP, port, mode, size, depth, tls)
        if self.a.strace:
            t.send_signal(signal.SIGINT)
            return r, {"strace": t.communicate(timeout=60)[0]}
        if "error" in r:
            return r, None
        self.callgrind("-d")
        files = sorted(glob.glob(os.path.join(self.out_dir, "cg.out*")),
                       key=os.path.getmtime)
        if not files:
            return r, None
        if self.a.keep:
            shutil.copy(files[-1], os.path.join(self.a.keep, "%s-%s-%d-%d.cg"
                                                % (run, mode, size, depth)))
        return r, annotate(files[-1])


KEYS = (
    ("handshake", r"UsbSrvPrcs::handshake\(\)"),
    ("bus", r"SimBus::run\(\)"),
    ("SSL_read", r"\?\?\?:SSL_read "),
    ("SSL_write", r"\?\?\?:SSL_write "),
    ("cipher", r"\?\?\?:EVP_CipherUpdate "),
    ("memcpy", r"__memcpy_avx_unaligned_erms "),
    ("sim reap", r"SimFile::reapUrbNdelay"),
)


def annotate(path):
    """The dump's total instructions and the inclusive counts of KEYS (the
    first line of each), with the number of calls of SSL_read/SSL_write."""
    incl = subprocess.run(["callgrind_annotate", "--inclusive=yes",
                           "--threshold=100", path],
                          capture_output=True, text=True).stdout
    out = {"total": 0}
    for line in incl.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(.*?\)\s+PROGRAM TOTALS", line)
        if m:
            out["total"] = int(m.group(1).replace(",", ""))
            continue
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(.*)$", line)
        if not m:
            continue
        for key, pat in KEYS:
            if key not in out and re.search(pat, m.group(2)):
                out[key] = int(m.group(1).replace(",", ""))
    tree = subprocess.run(["callgrind_annotate", "--tree=calling",
                           "--inclusive=yes", "--threshold=100", path],
                          capture_output=True, text=True).stdout
    for key in ("SSL_read", "SSL_write"):
        out[key + " calls"] = sum(
            int(n.replace(",", "")) for n in re.findall(
                r"^\s*[\d,]+\s+\([^)]*\)\s+>\s+\?\?\?:%s "
                r"\(([\d,]+)x\)" % key, tree, re.M))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(usb_bench.SOURCE,
                                                    "build", "normal"))
    ap.add_argument("--seconds", type=float, default=4)
    ap.add_argument("--rows", default=DEFAULT_ROWS)
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--keep", default="",
                    help="a directory the callgrind dumps are copied to")
    a = ap.parse_args()
    a.only, a.smoke = [], False
    b = Instr(a)
    try:
        b.up()
        b.start_harness()
        cols = [k for k, _ in KEYS if k not in ("handshake", "bus")]
        print("| row | MiB moved | server Ginstr/GiB | %s | SSL_read/SSL_write "
              "calls per MiB |" % " | ".join(cols))
        print("|---|---|---|%s---|" % ("---|" * len(cols)))
        for spec in a.rows.split(","):
            run, mode, size, depth = spec.split(":")
            r, c = b.measure(run, mode, parse_size(size), int(depth))
            moved = r.get("in", 0) + r.get("out", 0)
            if "error" in r or not moved:
                print("| %s | %s |" % (spec, r.get("error", "nothing")))
                continue
            gib = moved / (1 << 30)
            if c and "strace" in c:
                mib = moved / (1 << 20)
                print("| %s | %.0f | %s |" % (spec, mib, ", ".join(
                    "%s %.1f" % (m.group(2), int(m.group(1)) / mib)
                    for m in re.finditer(
                        r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?"
                        r"(\w+)$", c["strace"], re.M))))
            elif c:
                server = c["total"] - c.get("bus", 0) - c.get("handshake", 0)
                print("| %s | %.0f | %.2f | %s | %.1f / %.1f |" % (
                    spec, moved / (1 << 20), server / gib / 1e9,
                    " | ".join("%.2f" % (c.get(k, 0) / gib / 1e9)
                               for k in cols),
                    c["SSL_read calls"] / (moved / (1 << 20)),
                    c["SSL_write calls"] / (moved / (1 << 20))))
            else:
                print("| %s | %.0f | | |" % (spec, moved / (1 << 20)))
            sys.stdout.flush()
    finally:
        b.down()


if __name__ == "__main__":
    sys.exit(main())
