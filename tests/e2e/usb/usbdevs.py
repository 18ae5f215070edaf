"""Simulated devices, the monitoring log and secrets for the connect,
device list and release tests."""

import glob
import os
import time

import conftest as cf


MONITOR = {"monitoring": "on", "moniflags": "8"}


sim = cf.sim


def sim_stats(h, dev_id):
    answer = sim(h, "stats id=" + dev_id)
    assert answer.startswith("ok"), answer
    return {k: int(v) for k, v in (w.split("=") for w in answer.split()[1:])}


def plug(h, dev_id, port, host=cf.APP_ADDR, **opts):
    """Plugs a loop device on port and waits until the server lists it to
    a client of host; its slot."""
    words = " ".join("%s=%s" % kv for kv in opts.items())
    line = "plug id=%s model=loop port=%d %s" % (dev_id, port, words)
    # The port mapping comes with the hot-plug watcher, which may start
    # just after the listeners.
    deadline = time.monotonic() + 20
    answer = sim(h, line)
    while answer.startswith("err no port mapping") and time.monotonic() < deadline:
        time.sleep(0.05)
        answer = sim(h, line)
    assert answer.startswith("ok"), answer
    return wait_listed(h, port, host=host)


def wait_listed(h, port, timeout=30, host=cf.APP_ADDR):
    deadline = time.monotonic() + timeout
    with h.client(host=host, tls=not h.plain) as c:
        while True:
            _, entries = c.device_list()
            for e in entries:
                if e["port"] == port:
                    return e["slot"]
            assert time.monotonic() < deadline, "port %d not listed" % port
            time.sleep(0.05)


def wait_for(pred, timeout=20, step=0.05):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def owner_param(h, slot):
    """usb_owner_ of a slot through the harness (the parameter file is not
    written on every change: ask the running process)."""
    answer = h.ctl("get usb_owner_%d" % (slot + 1))
    assert answer.startswith("ok "), answer
    return answer[3:]


def log_text(h):
    out = ""
    for path in sorted(glob.glob(os.path.join(h.root, "var", "moni", "**", "*.log"),
                                 recursive=True)):
        with open(path, errors="replace") as f:
            out += f.read()
    return out


def power_left(h, port):
    answer = h.ctl("power %d" % port)
    assert answer.startswith("ok left="), answer
    return int(answer.split("=")[1])


def no_secret_anywhere(h, events, secrets):
    """No key text in the monitoring log, the harness output or events."""
    texts = [log_text(h), h.output()]
    for e in events:
        texts.extend(e["texts"])
    for s in secrets:
        for t in texts:
            assert s not in t, "key text %r leaked" % s
