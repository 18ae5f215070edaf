"""Soak: 2P+1 clients (plain and TLS) of a two-port model connect, steal and
release devices, move bulk, interrupt and isochronous data, storm unlinks and
aborts, and one of them sends malformed frames, while devices are unplugged,
replugged, power-cycled and disconnected by the web path. Runs for
USBSRV_SOAK_SECONDS (default 60).

The pass criteria hold whatever the machine's speed: no frame breaks the
client's strict parser, the harness prints no sanitizer report, and once
every client is gone the harness comes back to no client, no transfer and
the file descriptors it had at the start. Time-outs of single requests are
not failures: a loaded machine may take longer than any limit."""

import os
import random
import socket
import struct
import threading
import time

import conftest as cf
import usbclient as uc
import urbkit

SECONDS = float(os.environ.get("USBSRV_SOAK_SECONDS", "60"))
MODEL = 296  # two ports: a client limit of four
PORTS = (1, 2)
DEVICE = "model=loop video=1 period=1 fifo=4194304"
SETTLE = 120  # seconds the harness gets to come back to rest
# Long runs also watch the harness's resident size: after WARMUP (the first
# half of the run; the allocator's pools keep filling for minutes) it stays
# within RSS_BAND of its level at the end of the warm-up. A leak grows on
# through the second half.
RSS_FROM = 300
WARMUP = max(60, SECONDS / 2)
RSS_BAND = 0.05


class Stop(Exception):
    pass


class Worker(threading.Thread):
    """One client's life: reconnects whenever its connection ends; keeps
    every strict-parser error it saw."""

    def __init__(self, h, name, tls, seed, deadline):
        super().__init__(name=name, daemon=True)
        self.h, self.tls, self.deadline = h, tls, deadline
        self.rnd = random.Random(seed)
        self.protocol_errors = []
        self.crashes = []
        self.counts = {}
        self.doing = "connect"

    def count(self, what):
        self.counts[what] = self.counts.get(what, 0) + 1

    def run(self):
        try:
            while time.monotonic() < self.deadline:
                try:
                    c = self.h.client(tls=self.tls)
                except (OSError, uc.ConnectionClosed, uc.ProtocolError):
                    self.count("connect-failed")
                    time.sleep(0.2)
                    continue
                try:
                    while time.monotonic() < self.deadline:
                        self.step(c)
                except (uc.ConnectionClosed, uc.ReplyTimeout, OSError) as e:
                    self.count("ended-%s-in-%s" % (type(e).__name__, self.doing))
                except uc.ProtocolError as e:
                    self.protocol_errors.append(repr(e))
                finally:
                    c.close()
                if isinstance(c.error, uc.ProtocolError):
                    self.protocol_errors.append(repr(c.error))
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.crashes.append(repr(e))

    def slot_of(self, c, port):
        _, entries = c.device_list()
        for e in entries:
            if e["port"] == port:
                return e["slot"]
        return None

    def step(self, c):
        port = self.rnd.choice(PORTS)
        slot = self.slot_of(c, port)
        if slot is None:
            time.sleep(0.05)
            return
        # Connect steals the device when another client holds it.
        r = c.connect_device(slot, port, self.name)
        self.count("connect-%d" % r.status)
        for _ in range(self.rnd.randint(1, 6)):
            self.transfer(c, slot, port)
        if self.rnd.random() < 0.7:
            c.release(slot, port)
            self.count("release")

    def transfer(self, c, slot, port):
        kind = self.rnd.randrange(5)
        self.doing = "transfer-%d" % kind
        t = 20.0
        if kind == 0:
            data = bytes(self.rnd.getrandbits(8) for _ in range(64)) * \
                self.rnd.choice((1, 64, 1024))
            c.bulk_out(slot, port, 0x01, data, timeout=t)
            c.bulk_in(slot, port, 0x81, len(data), timeout=t)
        elif kind == 1:
            c.interrupt_in(slot, port, 0x83, 8, timeout=t)
        elif kind == 2:
            c.iso_in(slot, port, 0x82, [1024] * 8, timeout=t)
        elif kind == 3:
            c.control(slot, port, 0x80, 6, 0x0100, 0, 18, timeout=t)
        else:
            self.storm(c, slot, port)
        self.count("transfer-%d" % kind)

    def storm(self, c, slot, port):
        """IN transfers that wait for data, then unlinked (a busy unlinked
        IN never completes) or aborted (every one completes)."""
        tags = [c.submit_urb(slot, port, 0x81, uc.TYPE_BULK,
                             in_length=65536) for _ in range(4)]
        if self.rnd.random() < 0.5:
            for tag in tags:
                c.unlink(tag)
            return
        c.abort_endpoint(slot, port, 0x81)
        for tag in tags:
            c.wait_urb(tag, timeout=20)


class Hostile(Worker):
    """Malformed frames between normal requests: the server refuses them or
    drops this client; nobody else sees any effect."""

    BAD = (
        # A transfer whose length is shorter than its transfer header.
        lambda r: uc.request_header(uc.OP_SUBMIT_URB, 1, length=4) + bytes(4),
        # OUT length above any limit.
        lambda r: uc.request_header(uc.OP_SUBMIT_URB, 2, length=12) +
        uc.urb_header(0, 1, 0x01, uc.TYPE_BULK, 0, 0x7FFFFFFF),
        # An isochronous count far above the limit.
        lambda r: uc.request_header(uc.OP_SUBMIT_URB, 3, length=12,
                                    iso_count=0xFFFFFF) +
        uc.urb_header(0, 1, 0x82, uc.TYPE_ISO, 1024, 0),
        # A device list whose proof length does not match.
        lambda r: uc.request_header(uc.OP_DEVICE_LIST, 4, length=0x10000000),
        # An opcode that ends the connection.
        lambda r: uc.request_header(10, 5),
        # Random bytes.
        lambda r: bytes(r.getrandbits(8) for _ in range(r.randint(1, 64))),
    )

    def run(self):
        try:
            while time.monotonic() < self.deadline:
                try:
                    s = self.h.raw(timeout=5)
                except OSError:
                    time.sleep(0.2)
                    continue
                with s:
                    try:
                        s.sendall(uc.request_header(uc.OP_HELLO, 9))
                        s.sendall(self.rnd.choice(self.BAD)(self.rnd))
                        s.settimeout(2)
                        while s.recv(65536):
                            pass
                    except OSError:
                        pass
                self.count("hostile")
                time.sleep(0.02)
        except Exception as e:  # noqa: BLE001
            self.crashes.append(repr(e))


def chaos(h, deadline, rnd, log):
    """Unplug/replug, port power off/on and the web's disconnect."""
    while time.monotonic() < deadline:
        port = rnd.choice(PORTS)
        what = rnd.randrange(3)
        if what == 0:
            urbkit.sim(h, "unplug id=d%d" % port)
            time.sleep(rnd.uniform(0, 0.3))
            urbkit.sim(h, "plug id=d%d port=%d %s" % (port, port, DEVICE))
        elif what == 1:
            urbkit.sim(h, "power port=%d off" % port)
            time.sleep(rnd.uniform(0, 0.3))
            urbkit.sim(h, "power port=%d on" % port)
        else:
            h.ctl("disconnect-port %d 1" % port)
        log.append(what)
        time.sleep(rnd.uniform(0.1, 0.6))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    """A sanitizer's runtime keeps growing its own tables: resident size
    says nothing about the server then."""
    with open("/proc/%d/maps" % pid) as f:
        return any(n in f.read() for n in ("libasan", "libtsan"))


def sample_rss(pid, deadline, samples):
    t0 = time.monotonic()
    while time.monotonic() < deadline:
        samples.append((time.monotonic() - t0, rss_kib(pid)))
        time.sleep(10)


def wait_rest(h, start_fds):
    deadline = time.monotonic() + SETTLE
    while True:
        st = h.stats()
        if (st["clients"] == 0 and st["transfers"] == 0 and
                st["fds"] == start_fds):
            return st
        if time.monotonic() > deadline:
            return st
        time.sleep(0.2)


def test_soak(usbsrv):
    h = usbsrv(model=MODEL)
    for port in PORTS:
        urbkit.plug(h, "id=d%d %s" % (port, DEVICE), port=port)
    start = wait_rest(h, h.stats()["fds"])
    deadline = time.monotonic() + SECONDS
    n = 2 * len(PORTS) + 1
    workers = [Worker(h, "plain%d" % i, False, i, deadline) for i in range(2)]
    workers += [Worker(h, "tls%d" % i, True, 10 + i, deadline)
                for i in range(n - 3)]
    workers.append(Hostile(h, "hostile", False, 99, deadline))
    for w in workers:
        w.start()
    rss = []
    sampler = threading.Thread(target=sample_rss, args=(h.proc.pid, deadline, rss), daemon=True)
    sampler.start()
    log = []
    chaos(h, deadline, random.Random(7), log)
    sampler.join(15)
    for w in workers:
        w.join(SETTLE)
    assert not any(w.is_alive() for w in workers)
    # The same devices, powered, as at the start.
    for port in PORTS:
        urbkit.sim(h, "power port=%d on" % port)
        urbkit.sim(h, "plug id=d%d port=%d %s" % (port, port, DEVICE))
    end = wait_rest(h, start["fds"])
    report = {w.name: w.counts for w in workers}
    print("soak %.0f s: chaos %d; %s; start %s; end %s"
          % (SECONDS, len(log), report, start, end))
    for w in workers:
        assert not w.protocol_errors, (w.name, w.protocol_errors[:3])
        assert not w.crashes, (w.name, w.crashes[:3])
    assert end["clients"] == 0 and end["transfers"] == 0, end
    assert end["fds"] == start["fds"], (start, end)
    print("rss kB: " + " ".join("%.0f:%d" % t for t in rss))
    if SECONDS >= RSS_FROM and not sanitized(h.proc.pid):
        base = [kb for t, kb in rss if t >= WARMUP]
        assert base and max(base) <= base[0] * (1 + RSS_BAND), rss
