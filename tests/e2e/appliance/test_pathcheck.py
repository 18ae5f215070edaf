"""Every appliance path goes through the root prefix: one full scenario under
strace, checked by tests/e2e/pathcheck.py."""

import os
import signal
import sys
import time

import pytest

import conftest as cf
from conftest import device_list, enterprise, wait_until

sys.path.insert(0, os.path.join(cf.SOURCE, "tests", "e2e"))
import pathcheck  # noqa: E402

ROOT = "/tmp/apl.x"


@pytest.mark.parametrize("line,bad", [
    ('openat(AT_FDCWD, "/tmp/apl.x/etc/params.dat", O_WRONLY|O_CREAT|O_TRUNC, 0600) = 5', False),
    ('openat(AT_FDCWD, "/etc/params.dat", O_RDONLY) = -1 ENOENT', True),
    ('12 openat(AT_FDCWD, "/var/alive", O_RDONLY) = 3', True),
    ('openat(AT_FDCWD, "/etc/ssl/openssl.cnf", O_RDONLY) = 3', False),
    ('openat(AT_FDCWD, "/etc/ssl/x", O_RDWR|O_CREAT, 0644) = 3', True),
    ('openat(AT_FDCWD, "/dev/null", O_RDWR) = 0', False),
    ('openat(AT_FDCWD, "/proc/sys/net/ipv6/conf/eth0/disable_ipv6", O_WRONLY) = 4', False),
    ('openat(AT_FDCWD, "/proc/sys/vm/dirty_expire_centisecs", O_WRONLY) = 4', True),
    ('mkdir("/run/x", 0755) = 0', True),
    ('[pid 77] rename("/tmp/apl.x/etc/a", "/tmp/apl.x/etc/b") = 0', False),
    ('rename("/tmp/apl.x/etc/a", "/etc/b") = 0', True),
    ('mount("/dev/mmcblk0p1", "/tmp/apl.x/var/slot1", "vfat", 0, NULL) = 0', True),
    ('umount2("/mnt", 0) = 0', True),
    ('7 mount(NULL, "/", NULL, MS_REC|MS_PRIVATE, NULL) = 0', False),
    ('mount("none", "/", NULL, MS_REMOUNT, NULL) = 0', True),
    ('openat(AT_FDCWD, "/proc/self/task/20966/comm", O_RDWR) = 50', False),
    ('openat(AT_FDCWD, "/proc/sys/vm/overcommit_memory", O_RDONLY|O_CLOEXEC) = 5', False),
    ('openat(AT_FDCWD, "/dev/buttonx", O_RDONLY) = -1 ENOENT', True),
    ('openat(AT_FDCWD, "/romfsx", O_RDONLY) = -1 ENOENT', False),
    ('openat(AT_FDCWD, "/usr/lib/x86_64-linux-gnu/libssl.so.3", O_RDONLY|O_CLOEXEC) = 3', False),
])
def test_checker_rules(line, bad):
    found, _ = pathcheck.check(line, ROOT)
    assert bool(found) == bad, found


def child_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        words = f.read().split()
    return int(words[0]) if words else None


def test_full_scenario_stays_inside_the_root(appliance):
    a = appliance(start=False)
    host_before = cf.host_listing()
    trace = os.path.join(a.root, "strace.txt")
    # LeakSanitizer cannot run under ptrace.
    a.start(wrapper=["strace", "-f", "-qq", "-o", trace, "-e", "trace=%file,mount,umount2"],
            env={"ASAN_OPTIONS": "detect_leaks=0"})
    tracee = child_of(a.proc.pid)
    assert tracee
    # A USB client connects a device and moves data.
    slot = [d for d in device_list(a) if d["port"] == 1][0]["slot"]
    a.usbcli("loop", str(slot), "1", "0x01", "0x81", str(1 << 16))
    a.usbcli("release", str(slot), "1")
    # SNMP walk and set.
    assert a.snmp("snmpwalk", "-On", enterprise() + ".2.5").returncode == 0
    r = a.snmp("snmpwalk", "-On", enterprise())
    oid = [l.split()[0] for l in r.stdout.splitlines() if l.split() and l.split()[0].endswith(".2.5.1.0")]
    assert oid
    assert a.snmp("snmpset", oid[0], "s", "Traced").returncode == 0
    assert wait_until(lambda: a.params().get("sys_name") == "Traced", cf.limit(10))
    # The card out and in, the cable out and in.
    assert a.simctl("sd", "remove").returncode == 0
    time.sleep(1)
    assert a.simctl("sd", "insert", "fat=32").returncode == 0
    time.sleep(1)
    a.ns.cable(False)
    time.sleep(1.5)
    a.ns.cable(True)
    time.sleep(1.5)
    # SIGTERM to the appliance itself; strace ends with its tracee.
    os.kill(tracee, signal.SIGTERM)
    rc = a.wait_exit(60)
    assert rc == 0, (rc, a.output()[-2000:])

    with open(trace, errors="replace") as f:
        text = f.read()
    found, seen = pathcheck.check(text, a.root)
    assert seen > 0, "no file access traced"
    assert not found, "\n".join(found[:50])
    assert a.path("/var/alive") in text
    assert a.path("/proc/product_params") in text
    # The host's files at the appliance's paths are as they were.
    host_after = cf.host_listing()
    names = cf.appliance_names(a.root)
    assert {"/etc/params.dat", "/dev/mtdblock0"} <= names, sorted(names)
    changed = sorted(p for p in names if host_before.get(p) != host_after.get(p))
    assert not changed, [(p, host_before.get(p), host_after.get(p)) for p in changed[:20]]
