"""SNMPv3 notifications across restarts of the whole appliance, received by
Debian's snmptrapd (SNMPv3 user with MD5 authentication, in the peer
namespace): the engine's boot counter goes on from one start to the next,
warm or cold, so that snmptrapd takes the start notification of every run.
A counter that started again at 1 made snmptrapd drop the notifications
after a restart once it had taken one with an engine time beyond the time
window (150 s, RFC 3414) of the run before."""

import os
import subprocess
import tempfile
import time

import conftest as cf

PASSWORD = "Initial123"
ENGINE_BOOTS = "1.3.6.1.6.3.10.2.1.2.0"
COLD_START = "= OID: .1.3.6.1.6.3.1.1.5.1"
WARM_START = "= OID: .1.3.6.1.6.3.1.1.5.2"
# The time window of RFC 3414, in seconds.
WINDOW = 150


def engine_id(a):
    """The agent's engine id as snmptrapd's createUser takes it: net-snmp's
    text form of "VYR" and the last three bytes of the product's MAC."""
    mac = [l.split("=", 1)[1] for l in a.read("/proc/product_params").splitlines()
           if l.startswith("ethaddr0=")][0].split(":")
    text = "VYR" + "".join(b.upper() for b in mac[3:])
    return "0x80001F8804" + text.encode().hex()


class TrapReceiver:
    def __init__(self, ns, engine):
        self.dir = tempfile.mkdtemp(prefix="trapd.", dir="/tmp")
        conf = os.path.join(self.dir, "snmptrapd.conf")
        with open(conf, "w") as f:
            f.write("disableAuthorization yes\n")
            f.write("createUser -e %s Admin MD5 %s\n" % (engine, PASSWORD))
        self.log = os.path.join(self.dir, "traps.log")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns.peer, "env", "SNMP_PERSISTENT_DIR=" + self.dir, "MIBS=",
             "snmptrapd", "-f", "-C", "-c", conf, "-Lf", self.log, "-On",
             "udp:%s:162" % cf.PEER_IP],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert cf.wait_until(lambda: "NET-SNMP version" in self.text(), 10), self.text()

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def count(self, what):
        return self.text().count(what)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir], check=False)


def boots(a):
    r = a.snmp("snmpget", "-Oqv", ENGINE_BOOTS)
    assert r.returncode == 0, r.stderr
    return int(r.stdout.strip())


def test_EngineBootsKept_v3_notifications_after_restarts(appliance):
    a = appliance(start=False, params={
        "admin_pwd": PASSWORD, "trapversion_1": "v3", "trapto_1": cf.PEER_IP})
    trapd = TrapReceiver(a.ns, engine_id(a))
    # The event notification's text (the card found at the start sends one
    # of the same kind).
    attached = 'STRING: "device attached"'
    try:
        # First start (cold): the cold-start notification.
        first = time.monotonic()
        a.start()
        assert cf.wait_until(lambda: trapd.count(COLD_START) == 1, cf.limit(20)), trapd.text()
        seen = [boots(a)]
        # Past the time window, a device plugged: snmptrapd has taken a
        # notification of this boot with an engine time above 150 s.
        time.sleep(max(0, first + WINDOW + 10 - time.monotonic()))
        assert a.simctl("plug", "id=k4", "model=hid", "port=4").returncode == 0
        assert cf.wait_until(lambda: trapd.count(attached) >= 1, cf.limit(20)), trapd.text()
        assert a.stop() == 0
        # A restart (warm): its notification comes with a few seconds of
        # engine time; snmptrapd takes it only from a later boot.
        a.start()
        assert cf.wait_until(lambda: trapd.count(WARM_START) == 1, cf.limit(20)), trapd.text()
        seen.append(boots(a))
        assert a.stop() == 0
        # A power cycle (cold start) counts on too.
        a.start(kickoff=0)
        assert cf.wait_until(lambda: trapd.count(COLD_START) == 2, cf.limit(20)), trapd.text()
        seen.append(boots(a))
        assert seen == [seen[0], seen[0] + 1, seen[0] + 2], seen
        # The library's persistent file holds the count of this start.
        assert "engineBoots %d" % seen[2] in a.read("/var/lib/snmp/snmpd.conf")
    finally:
        trapd.stop()
