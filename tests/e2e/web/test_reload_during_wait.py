"""Reloads while every task waits for its input: the administrator saves a
network setting again and again (each save posts the reload to every task:
the web and USB server listeners, the discovery responders, SNTP, syslog,
...) while dig asks the mDNS responder, for a few seconds. The appliance
keeps running and answering; the fixture fails on any sanitizer report."""

import subprocess
import threading
import time

from conftest import curl, save_storm

BASE = "http://198.18.0.2"
STORM_SECONDS = 3


def dig_answers():
    """A legacy unicast query for the host name, answered with its address."""
    p = subprocess.run(["dig", "@198.18.0.2", "-p", "5353", "DS20.local", "A",
                        "+short", "+tries=1", "+time=1"],
                       capture_output=True, text=True)
    return p.stdout.strip() == "198.18.0.2"


def wait_for(what, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.1)
    return what()


def test_forms_saved_while_dig_asks_the_responder(appliance):
    app = appliance()
    assert wait_for(dig_answers, 30), app.output()

    stop = threading.Event()
    asked = []

    def ask():
        while not stop.is_set():
            asked.append(dig_answers())

    peer = threading.Thread(target=ask)
    peer.start()
    try:
        saves = save_storm(STORM_SECONDS, BASE)
    finally:
        stop.set()
        peer.join()
    assert saves >= 3
    assert len(asked) >= 3
    assert app.alive(), app.output()
    assert wait_for(dig_answers, 10), app.output()
    # The rebuilt web listeners serve.
    rc, body, _ = curl(BASE + "/network/dns.html")
    assert rc == 0 and b"dns" in body, body
