#!/usr/bin/env python3
"""Checks an strace log of the appliance (strace -f -qq -e
trace=%file,mount,umount2) against its root: every appliance path must go
through the root prefix.

    tests/e2e/pathcheck.py ROOT TRACE     # exit 1 and the offending lines

Fails on
- a write-type operation outside ROOT (open with write, create or truncate
  flags; mkdir, unlink, rename, symlink, link, chmod, chown, truncate,
  mknod, mount and umount targets), except the per-namespace files under
  /proc/sys/net and /sys/class/net and the character devices /dev/null and
  /dev/urandom;
- any access at all, without the prefix, to an appliance path.
Reads of system libraries and their configuration are allowed.
"""

import re
import sys

# Appliance paths: a prefix ending in "/" or "*" matches what follows, any
# other only itself or itself followed by "/".
APPLIANCE_PATHS = (
    "/etc/params.dat", "/etc/certs", "/etc/update-*", "/var", "/tmp/temp.*",
    "/tmp/workload.bmp", "/romfs", "/dev/gpio", "/dev/button*", "/dev/mtd*",
    "/dev/mmc*", "/dev/bus/usb", "/dev/rtc0", "/proc/product_params",
    "/proc/partitions", "/proc/sys/vm", "/sys/block", "/sys/module",
    "/sys/bus/usb", "/sys/class/hwmon",
)
WRITE_ALLOWED = ("/proc/sys/net/", "/sys/class/net/", "/dev/null", "/dev/urandom")
# The process's own files: thread names.
OWN_FILES = re.compile(r"^/proc/(self|thread-self)/(task/\d+/)?comm$")
# Read by the C library itself (malloc), not an appliance file.
LIBRARY_READS = ("/proc/sys/vm/overcommit_memory",)
# A mount call that only changes propagation (the simulated mounter makes
# its own mount namespace private) mounts nothing.
PROPAGATION_ONLY = re.compile(r'^mount\(NULL, "[^"]*", NULL, (MS_REC\|)?MS_(PRIVATE|SLAVE)(\|MS_REC)?, NULL\)')
WRITE_CALLS = {
    "mkdir", "mkdirat", "unlink", "unlinkat", "rmdir", "rename", "renameat",
    "renameat2", "symlink", "symlinkat", "link", "linkat", "chmod", "fchmodat",
    "fchmodat2", "chown", "lchown", "fchownat", "truncate", "mknod", "mknodat",
    "mount", "umount2", "creat",
}
OPEN_CALLS = {"open", "openat", "openat2"}
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
CALL = re.compile(r"^(?:\[pid\s+)?\d*\]?\s*(?:<\.\.\. )?([a-z0-9_]+)[( ]")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def matches(path, pattern):
    if pattern.endswith("*"):
        return path.startswith(pattern[:-1])
    return path == pattern or path.startswith(pattern + "/")


def under(path, root):
    return path == root or path.startswith(root + "/")


def offences(line, root):
    """What is wrong with one trace line: a list of texts."""
    m = CALL.match(line.strip())
    if not m:
        return []
    call = m.group(1)
    if call == "mount" and PROPAGATION_ONLY.match(line.strip()[m.start(1):]):
        return []
    paths = [p for p in QUOTED.findall(line) if p.startswith("/")]
    writes = call in WRITE_CALLS or (call in OPEN_CALLS and WRITE_FLAGS.search(line))
    bad = []
    for p in paths:
        if under(p, root) or OWN_FILES.match(p):
            continue
        if not writes and p in LIBRARY_READS:
            continue
        if any(matches(p, a) for a in APPLIANCE_PATHS):
            bad.append("appliance path without the root: " + p)
        elif writes and not any(p == w or (w.endswith("/") and p.startswith(w))
                                for w in WRITE_ALLOWED):
            bad.append("write outside the root: " + p)
    return bad


def check(text, root):
    """(offending lines with their reasons, number of paths seen)."""
    root = root.rstrip("/")
    found, seen = [], 0
    for line in text.splitlines():
        seen += sum(1 for p in QUOTED.findall(line) if p.startswith("/"))
        for why in offences(line, root):
            found.append("%s: %s" % (why, line.strip()))
    return found, seen


def main(argv):
    if len(argv) != 2:
        print("usage: pathcheck.py ROOT TRACE", file=sys.stderr)
        return 2
    with open(argv[1], errors="replace") as f:
        found, seen = check(f.read(), argv[0])
    for line in found:
        print(line)
    print("pathcheck: %d paths, %d offences" % (seen, len(found)), file=sys.stderr)
    return 1 if found or seen == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
