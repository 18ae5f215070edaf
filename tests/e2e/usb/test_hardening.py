"""A careless or hostile client against the server: descriptors running
out, isochronous lengths the client declares, an owner that stops reading.
Each case prints the figure it measures."""

import os
import resource
import socket
import subprocess
import threading
import time

import pytest

import conftest as cf
import usbclient as uc
import urbkit

# ---- descriptors


def lowest_free_fd(pid):
    used = {int(n) for n in os.listdir("/proc/%d/fd" % pid)}
    n = 0
    while n in used:
        n += 1
    return n


def server_thread(pid):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip().endswith(":UsbSrvd"):
                return int(tid)
    raise AssertionError("no UsbSrvd thread")


def cpu_ticks(pid, tid):
    """User and system time of one thread, in clock ticks."""
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])


def skip_if_sanitized(pid):
    """The sanitizer runtimes open descriptors of their own at any time: a
    limit counted to the last descriptor says nothing about the server."""
    with open("/proc/%d/maps" % pid) as f:
        if any(n in f.read() for n in ("libasan", "libtsan")):
            pytest.skip("descriptor limits need the normal build")


class FdLimit:
    """Lowers the harness's descriptor limit so that `spare` descriptors
    are left; restores it at the end. With none spare the limit is 0: a
    descriptor that another task closes meanwhile cannot be taken either."""

    def __init__(self, pid, spare):
        self.pid, self.spare = pid, spare

    def __enter__(self):
        self.old = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        limit = lowest_free_fd(self.pid) + self.spare if self.spare else 0
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (limit, self.old[1]))
        return self

    def __exit__(self, *exc):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, self.old)


def hello_answered(s, timeout):
    s.settimeout(timeout)
    try:
        r = uc.read_frame(s)
    except (uc.ConnectionClosed, OSError):
        return False
    return getattr(r, "status", None) == uc.STATUS_FAILED


def test_client_task_refused_at_descriptor_limit(usbsrv):
    """The accept takes the last descriptor: the client's task cannot be
    made. That client is refused; the server lives and serves the next."""
    h = usbsrv(model=296)
    pid = h.proc.pid
    skip_if_sanitized(pid)
    with FdLimit(pid, 1):
        with h.raw(timeout=5) as s:
            s.sendall(uc.request_header(uc.OP_HELLO, 9))
            assert not hello_answered(s, 5), "served without a task?"
        time.sleep(0.2)
        assert h.proc.poll() is None, h.output()[-2000:]
    with h.client() as c:
        assert c.hello().status == uc.STATUS_FAILED
    assert h.output().count("no task for a new client") == 1


def test_accept_backoff_leaves_the_core_idle(usbsrv):
    """accept fails for want of descriptors while a connection waits: the
    server thread stops watching the listener for a while instead of
    spinning, and serves the client once descriptors are back."""
    h = usbsrv(model=296)
    pid = h.proc.pid
    skip_if_sanitized(pid)
    tid = server_thread(pid)
    hz = os.sysconf("SC_CLK_TCK")
    with h.raw(timeout=5) as s:
        with FdLimit(pid, 0):
            s2 = h.raw(timeout=5)
            s2.sendall(uc.request_header(uc.OP_HELLO, 9))
            time.sleep(0.3)
            t0 = cpu_ticks(pid, tid)
            time.sleep(1.0)
            used = (cpu_ticks(pid, tid) - t0) / hz
        start = time.monotonic()
        with s2:
            assert hello_answered(s2, 5), h.output()[-2000:]
        served = time.monotonic() - start
    print("accept back-off: server thread CPU %.0f %% of a core during "
          "EMFILE; client served %.2f s after descriptors came back"
          % (used * 100, served))
    assert used < 0.2
    assert served < 2.0
    assert h.output().count("accept failed") == 1


# ---- isochronous and single-piece lengths


def vm_kib(pid, field="VmSize"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def iso_device(h, c):
    slot = urbkit.plug(h, "id=i model=iso")
    urbkit.connect(c, slot)
    # Interface 1, alternate setting 1 holds the isochronous endpoint.
    assert c.control(slot, 1, 0x01, 11, 1, 1, 0).ok
    return slot


def test_iso_length_is_the_packets_sum(usbsrv):
    """20 isochronous INs declaring 2 GiB each for 24 KiB of packets: the
    process reserves what the packets carry, not what was declared."""
    h = usbsrv()
    pid = h.proc.pid
    with h.client() as c:
        slot = iso_device(h, c)
        base = vm_kib(pid)
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], vm_kib(pid))
                time.sleep(0.002)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        tags = [c.submit_urb(slot, 1, 0x83, uc.TYPE_ISO, in_length=0x7FFFFFFF,
                             iso_lengths=[192] * 128) for _ in range(20)]
        results = [c.wait_urb(t, timeout=20) for t in tags]
        done.set()
        sampler.join()
        growth = peak[0] - base
        print("isochronous declared 0x7FFFFFFF x20: virtual size %d -> %d kB "
              "(+%d kB)" % (base, peak[0], growth))
        assert all(r.ok for r in results), [(r.status, r.error) for r in results]
        assert all(len(r.packets) == 128 for r in results)
        assert growth < 64 * 1024


@pytest.mark.parametrize("name,endpoint,xfer,in_length,iso", [
    ("iso_packets_above_declared", 0x83, uc.TYPE_ISO, 100, [192, 192]),
    ("iso_packets_above_usbfs_limit", 0x83, uc.TYPE_ISO, 0x7FFFFFFF,
     [0x30000] * 128),
    ("interrupt_in_above_usbfs_limit", 0x83, uc.TYPE_INTERRUPT, 0x7FFFFFFF,
     None),
    ("interrupt_in_4gib", 0x83, uc.TYPE_INTERRUPT, 0xFFFFFFFF, None),
])
def test_iso_length_refusals(usbsrv, name, endpoint, xfer, in_length, iso):
    """Lengths that cannot hold or exceed the kernel's usbfs limit get the
    protocol's error answer and the connection goes on."""
    h = usbsrv()
    pid = h.proc.pid
    with h.client() as c:
        slot = iso_device(h, c)
        base = vm_kib(pid)
        r = c.wait_urb(c.submit_urb(slot, 1, endpoint, xfer,
                                    in_length=in_length, iso_lengths=iso),
                       timeout=10)
        assert (r.status, r.error) == (uc.STATUS_FAILED, 71)
        assert vm_kib(pid) - base < 64 * 1024
        ok = c.wait_urb(c.submit_urb(slot, 1, 0x83, uc.TYPE_ISO,
                                     in_length=192 * 8,
                                     iso_lengths=[192] * 8), timeout=10)
        assert ok.ok


# ---- takeover


def raw_call(s, frame):
    s.sendall(frame)
    while True:
        f = uc.read_frame(s)
        if getattr(f, "status", None) is not None:
            return f


def test_stuck_owner_takeover(usbsrv):
    """An owner that asks for 64 MiB and reads nothing keeps the device no
    longer than the take-over bound: the new client gets it."""
    h = usbsrv()
    slot = urbkit.plug(h, "id=a model=loop")
    owner = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    owner.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    owner.settimeout(10)
    owner.connect((cf.APP_ADDR, h.plain))
    with owner:
        payload = bytes([slot, 1]) + uc._user("stuck")
        r = raw_call(owner, uc.request_header(uc.OP_CONNECT, 1, len(payload)) + payload)
        assert (r.status, r.error) == (0, 0)
        # The loop device as a source: every IN gets data at once.
        setup = uc.setup_packet(0x40, 2, 1, 0, 0)
        r = raw_call(owner, uc.request_header(uc.OP_SUBMIT_URB, 2, 12 + len(setup)) +
                     uc.urb_header(slot, 1, 0, uc.TYPE_CONTROL, 0, len(setup)) + setup)
        assert (r.status, r.error) == (0, 0)
        for i in range(64):
            owner.sendall(uc.request_header(uc.OP_SUBMIT_URB, 100 + i, 12) +
                          uc.urb_header(slot, 1, 0x81, uc.TYPE_BULK, 1 << 20, 0))
        time.sleep(0.5)  # the owner's writes fill the socket and wait
        with h.client() as b:
            start = time.monotonic()
            r = b.connect_device(slot, 1, "next")
            took = time.monotonic() - start
            print("take-over from a stuck owner: %.3f s, answer %d/%d"
                  % (took, r.status, r.error))
            assert (r.status, r.error) == (0, 0)
            assert took < 2.0
            b.release(slot, 1)


def time_waits(port, side, ns=None):
    """TIME-WAIT entries of the connections to port: on the server's side
    (local port, in namespace ns) or the client's (remote port, here)."""
    key = "sport" if side == "server" else "dport"
    cmd = ["ss", "-Htan", "state", "time-wait", "( %s = :%d )" % (key, port)]
    if ns:
        cmd = ["ip", "netns", "exec", ns] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def test_client_limit_refusal_is_closed_by_the_server(usbsrv):
    """Clients beyond the limit are closed by the server, FIN first: the
    server holds their TIME-WAIT, and the refused client none."""
    h = usbsrv(model=296)
    kept, refused = [], []
    try:
        for _ in range(64):
            s = h.raw(timeout=5)
            s.sendall(uc.request_header(uc.OP_HELLO, 9))
            s.settimeout(0.5)
            try:
                ended = s.recv(4096, socket.MSG_PEEK) == b""
            except socket.timeout:
                ended = False
            except ConnectionResetError:
                pytest.fail("a refused client got a reset")
            (refused if ended else kept).append(s)
            if len(refused) == 3:
                break
        assert len(refused) == 3 and kept, (len(kept), len(refused))
        for s in refused:
            s.close()
        before_peer = time_waits(h.plain, "client")
        deadline = time.monotonic() + 10
        while time_waits(h.plain, "server", h.ns.app) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert time_waits(h.plain, "server", h.ns.app) >= 3
        assert before_peer == 0
    finally:
        for s in kept + refused:
            s.close()
