"""Every way a device is let go raises its release once: after a failed set
configuration, at the appliance's orderly end. Owner information against the
port's id list, and refused key proofs in the monitoring log.

The classes are the ctest entries (tests/e2e/usb/CMakeLists.txt): each runs
against the harness, and its cases marked "appliance" also against the whole
appliance binary."""

import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import conftest as cf
import usbclient as uc
import usbdevs as ud

KEY = "door-key-3"
# "USB ports" and "Device access"; "System Status" for the end's own line.
MONI = {"monitoring": "on", "moniflags": "26"}
DISCONNECTED = "has been disconnected for user %s"
REFUSED = "access key for USB port 3 refused to client %s." % cf.PEER_PADDED


def status(r):
    return (r.status, r.error)


def connected(c, slot):
    return bool(c.connected_mask()[1] & (1 << slot))


def release_events(h):
    return [e for e in h.events() if e["event"] == 0x200]


class TestSetConfigFailureReleases:
    """A set configuration that fails makes the owner's housekeeping reset
    the device: that ends the connection, with its release event once."""

    @pytest.mark.appliance
    def test_failed_value_releases_once_and_the_end_adds_nothing(self, usbsrv):
        h = usbsrv(params=MONI)
        slot = ud.plug(h, "a", 3)
        with h.client() as c:
            assert status(c.connect_device(slot, 3, "carol")) == (0, 0)
            # The loop device has configuration 1 only.
            assert status(c.set_configuration(slot, 3, 3)) == (3, 53)
            assert ud.wait_for(lambda: not connected(c, slot), 5)
            assert ud.wait_for(lambda: DISCONNECTED % "carol" in ud.log_text(h), 5)
            # The owner's release of a device that is no longer connected
            # answers as before and reports nothing more.
            assert status(c.release(slot, 3)) == (0, 0)
        with h.client() as c:
            # Free for anyone again; a new connection is a new one.
            assert status(c.connect_device(slot, 3, "dan")) == (0, 0)
            assert status(c.release(slot, 3)) == (0, 0)
        log = ud.log_text(h)
        assert log.count(DISCONNECTED % "carol") == 1, log
        assert log.count(DISCONNECTED % "dan") == 1, log
        assert log.index(DISCONNECTED % "carol") < log.index("connected to user dan")

    def test_event_and_port_rest_follow_the_reset(self, usbsrv):
        # The longest rest (10 s): a loaded machine still sees it running.
        h = usbsrv(params={"dsv_ppwr_3": "on", "dsv_poffdura_3": "100"})
        slot = ud.plug(h, "a", 3)
        seen = []

        def released():
            seen.extend(e["event"] for e in h.events())
            return seen.count(0x200)

        with h.client() as c:
            assert status(c.connect_device(slot, 3, "carol")) == (0, 0)
            h.events()
            assert status(c.set_configuration(slot, 3, 3)) == (3, 53)
            assert ud.wait_for(released, 5)
            # The port rests once its last client has gone (the simulated
            # port takes its device off meanwhile).
            left = ud.power_left(h, 3)
            assert 0 < left <= 1000, left
        # The client's end raises nothing more.
        time.sleep(0.5)
        assert released() == 1, seen
        # The port's client count came back to zero: the next connection's
        # release rests the port again.
        assert ud.wait_for(lambda: ud.power_left(h, 3) == 0, 30)
        slot = ud.wait_listed(h, 3)
        with h.client() as c:
            assert status(c.connect_device(slot, 3, "dan")) == (0, 0)
            assert status(c.release(slot, 3)) == (0, 0)
            left = ud.power_left(h, 3)
        assert 0 < left <= 1000, left
        assert released() == 2, seen

    def test_web_disconnect_then_reset_then_end_is_one_release(self, usbsrv):
        h = usbsrv(params=ud.MONITOR)
        slot = ud.plug(h, "a", 3)
        with h.client() as c:
            assert status(c.connect_device(slot, 3, "erin")) == (0, 0)
            h.events()
            assert h.ctl("disconnect-port 3 1") == "ok"
            assert c.next_notice(timeout=5).code == 19
            assert ud.wait_for(lambda: not connected(c, slot), 20)
            assert status(c.release(slot, 3)) == (0, 0)
        time.sleep(0.5)
        assert [e["event"] for e in h.events()].count(0x200) == 1
        assert ud.log_text(h).count(DISCONNECTED % "erin") == 1


def _trap_receiver(folder):
    """snmptrapd in its default settings on the peer address (the test
    process is in the peer namespace), logging what it receives."""
    conf = os.path.join(folder, "snmptrapd.conf")
    with open(conf, "w") as f:
        f.write("disableAuthorization yes\n")
    log = os.path.join(folder, "traps.log")
    open(log, "w").close()
    env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(folder, "persist"), MIBS="")
    proc = subprocess.Popen(["snmptrapd", "-f", "-C", "-c", conf, "-Lf", log, "-On",
                             "udp:%s:162" % cf.PEER_ADDR], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, log


def _read(path):
    with open(path, errors="replace") as f:
        return f.read()


class TestShutdownReleases:
    """The orderly end releases the connected devices while the log and the
    notification task still take their events: the "disconnected" lines
    come before the shutdown line, and their traps reach the receiver."""

    @pytest.mark.appliance
    def test_stop_under_connected_clients(self, usbsrv):
        folder = tempfile.mkdtemp(prefix="traps.", dir="/tmp")
        trapd, trap_log = _trap_receiver(folder)
        try:
            params = dict(MONI, trapto_1=cf.PEER_ADDR, trapcommu_1="public", trapversion_1="v1",
                          trapusb="on", snmpv1="on")
            h = usbsrv(params=params)
            appliance = isinstance(h, cf.Appliance)
            if appliance:
                # The notification task takes events once it has sent its
                # start trap (10 s after the start).
                assert ud.wait_for(lambda: "Cold Start" in _read(trap_log), 60), _read(trap_log)
            slots = [ud.plug(h, "a", 3), ud.plug(h, "b", 4)]
            with h.client() as a, h.client() as b:
                assert status(a.connect_device(slots[0], 3, "frank")) == (0, 0)
                assert status(b.connect_device(slots[1], 4, "grace")) == (0, 0)
                if appliance:
                    assert ud.wait_for(lambda: _read(trap_log).count("device connected") == 2, 20), \
                        _read(trap_log)
                rc = h.stop()
                assert rc == 0, h.output()[-3000:]
                # The clients' connections end with the process.
                a.wait_closed(10)
                b.wait_closed(10)
            log = ud.log_text(h)
            for user in ("frank", "grace"):
                assert log.count(DISCONNECTED % user) == 1, log
            if appliance:
                assert log.index(DISCONNECTED % "grace") < log.index("has shut down"), log
                assert ud.wait_for(lambda: _read(trap_log).count("device disconnected") == 2, 10), \
                    _read(trap_log)
        finally:
            trapd.send_signal(signal.SIGTERM)
            trapd.wait(10)
            subprocess.run(["rm", "-rf", folder], check=False)


# Owner information and connect against the port's access rule: the code
# (bit 0 not free, bit 2 refused by the id list) and the connect's answer.
ID_RULES = [
    ("no-rule", {}, 0, (0, 0)),
    ("ids-listed", {"dsv_accctrl_3": "ids", "dsv_vendprodIDs_3": "1234:5678"}, 0, (0, 0)),
    ("ids-among-others", {"dsv_accctrl_3": "ids", "dsv_vendprodIDs_3": "abcd:0001,1234:5678"}, 0,
     (0, 0)),
    ("ids-not-listed", {"dsv_accctrl_3": "ids", "dsv_vendprodIDs_3": "abcd:0001"}, 5, (5, 14)),
    ("ids-empty-list", {"dsv_accctrl_3": "ids"}, 5, (5, 14)),
]


class TestOwnerInfoIdList:
    """Owner information says "not free" exactly where a connect would be
    refused by the port's id list, connected or not."""

    @pytest.mark.appliance
    @pytest.mark.parametrize("name,params,code,answer", ID_RULES, ids=[r[0] for r in ID_RULES])
    def test_code_matches_the_connect(self, usbsrv, name, params, code, answer):
        h = usbsrv(params=params)
        slot = ud.plug(h, "a", 3, vid="0x1234", pid="0x5678")
        with h.client() as c:
            _, info = c.owner(slot, 3)
            assert info["code"] == code and info["address"] is None
            assert status(c.connect_device(slot, 3, "hank")) == answer
            _, info = c.owner(slot, 3)
            if answer == (0, 0):
                assert info["code"] == 1 and info["user"] == "hank "
            else:
                assert info["code"] == code and info["address"] is None


# What a connection does, and whether it is a refused key attempt that the
# log records.
ATTEMPTS = [
    ("list-without-proofs", lambda c, slot: c.device_list(), False),
    ("list-proof-for-another-port", lambda c, slot: c.device_list(keys={4: "x"}), False),
    ("list-right-proof", lambda c, slot: c.device_list(keys={3: KEY}), False),
    ("list-wrong-proof", lambda c, slot: c.device_list(keys={3: "wrong-key"}), True),
    ("list-wrong-proof-sha1", lambda c, slot: c.device_list(keys={3: "wrong-key"}, form="sha1"),
     True),
    ("connect-wrong-proof", lambda c, slot: c.connect_with_key(slot, 3, "wrong-key", "ivy"), True),
    ("connect-without-proof", lambda c, slot: c.connect_device(slot, 3, "ivy"), True),
    ("connect-right-proof", lambda c, slot: c.connect_with_key(slot, 3, KEY, "ivy"), False),
]
KEYED = {"dsv_accctrl_3": "key", "dsv_pkkey_3": KEY, "dsv_pkvalid_3": "ever",
         "monitoring": "on", "moniflags": "16"}


class TestPortKeyRefusedLogged:
    """A refused key proof leaves one "Device access" line per client
    connection, with the port and the client's address, never the key."""

    @pytest.mark.appliance
    @pytest.mark.parametrize("name,act,logged", ATTEMPTS, ids=[a[0] for a in ATTEMPTS])
    def test_attempt(self, usbsrv, name, act, logged):
        h = usbsrv(params=KEYED)
        slot = ud.plug(h, "a", 3)
        with h.client() as c:
            c.hello(salt=11)
            act(c, slot)
            c.keepalive()
        # The line is written before the answer.
        assert ud.log_text(h).count(REFUSED) == (1 if logged else 0), ud.log_text(h)

    @pytest.mark.appliance
    def test_once_per_connection(self, usbsrv):
        h = usbsrv(params=KEYED)
        slot = ud.plug(h, "a", 3)
        for n in (1, 2):
            with h.client() as c:
                c.hello(salt=20 + n)
                for _ in range(3):
                    _, entries = c.device_list(keys={3: "guess"})
                    assert [e["access"] for e in entries] == [1]
                    assert status(c.connect_with_key(slot, 3, "guess", "ivy")) == (3, 19)
            assert ud.log_text(h).count(REFUSED) == n
        log = ud.log_text(h)
        assert KEY not in log and "guess" not in log
        assert all(" ACC " in l for l in log.splitlines() if REFUSED in l)

    def test_no_line_without_the_category(self, usbsrv):
        h = usbsrv(params=dict(KEYED, moniflags="8"))
        slot = ud.plug(h, "a", 3)
        with h.client() as c:
            c.hello(salt=5)
            assert status(c.connect_with_key(slot, 3, "guess", "ivy")) == (3, 19)
        assert REFUSED not in ud.log_text(h)
        ud.no_secret_anywhere(h, h.events(), [KEY, "guess"])


def list_access(c, slot, key, form):
    """The device list's access for port 3 with a proof of key."""
    _, entries = c.device_list(keys={3: key}, form=form)
    return [e["access"] for e in entries if e["port"] == 3]


# The two ways a client tries a key: the device list (in either proof form)
# and the connect; each answers a refused key its own way.
GUESS_PATHS = [
    ("list-des", lambda c, slot, key: list_access(c, slot, key, "des"), [1], [2]),
    ("list-sha1", lambda c, slot, key: list_access(c, slot, key, "sha1"), [1], [2]),
    ("connect", lambda c, slot, key: status(c.connect_with_key(slot, 3, key, "ivy")),
     (3, 19), (0, 0)),
]
OTHER = "198.18.0.3"
WAITS = "further key checks from it wait."


def peer_interface():
    out = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if " %s/" % cf.PEER_ADDR in line:
            return line.split()[1]
    raise AssertionError(out)


class TestPortKeyGuessDelay:
    """Keys guessed from one address: after five refused proofs its key
    checks wait (a refusal, the key not looked at) while another address
    with the right key is answered at once; one line per episode."""

    @pytest.mark.appliance
    @pytest.mark.parametrize("name,attempt,refused,opened", GUESS_PATHS,
                             ids=[p[0] for p in GUESS_PATHS])
    def test_guesses_wait(self, usbsrv, name, attempt, refused, opened):
        h = usbsrv(params=KEYED)
        slot = ud.plug(h, "a", 3)
        subprocess.run(["ip", "addr", "replace", OTHER + "/24", "dev", peer_interface()],
                       check=True)
        with h.client() as c:
            c.hello(salt=31)
            for i in range(5):
                assert attempt(c, slot, "guess-%d" % i) == refused, i
            started = time.monotonic()
            # Waiting: the right key is refused too, at once.
            for _ in range(20):
                assert attempt(c, slot, KEY) == refused
            # The rightful client at another address is not held.
            sock = socket.create_connection((cf.APP_ADDR, h.plain), timeout=10,
                                             source_address=(OTHER, 0))
            with uc.UsbClient.from_socket(sock) as other:
                other.hello(salt=32)
                assert attempt(other, slot, KEY) == opened
            # Waited out (2 s), the right key opens for the guesser.
            time.sleep(max(0, 2.2 - (time.monotonic() - started)))
            assert attempt(c, slot, KEY) == opened
            c.keepalive()
        log = ud.log_text(h)
        assert log.count(WAITS) == 1, log
        assert "5 access keys for USB port 3 refused to client %s," % cf.PEER_ADDR in log
        assert KEY not in log and "guess" not in log
