"""Parameter saves beside web clients: the administrator saves a setting
that is no web setting again and again (each save posts the reload to
every task, the web listener among them) while curl makes one TLS
handshake after another and another curl asks again and again on kept
connections. No handshake fails and no kept connection is reset."""

import subprocess
import threading

from conftest import save_storm

BASE = "http://198.18.0.2"
STORM_SECONDS = 6
FILE = "/style.css"


def transfers(args):
    """One curl run over several URLs: the status code of each transfer
    ("000" for one that failed) and curl's exit status."""
    p = subprocess.run(["curl", "-s", "-k", "--max-time", "30",
                        "-w", "%{http_code}\\n"] + args,
                       capture_output=True, text=True, timeout=40)
    return p.stdout.split(), p.returncode


def test_saves_reset_no_handshake_and_no_kept_connection(appliance):
    app = appliance()
    codes, rc = transfers(["-o", "/dev/null", BASE + FILE])
    assert (codes, rc) == (["200"], 0), app.output()[-3000:]

    stop = threading.Event()
    tls, kept = [], []
    # Each URL a connection of its own, each with its handshake.
    tls_args = ["-H", "Connection: close"] + ["-o", "/dev/null", "https://198.18.0.2" + FILE] * 10
    # One connection carries 16 requests (the first and 15 more).
    kept_args = ["-H", "Connection: keep-alive"] + ["-o", "/dev/null", BASE + FILE] * 16

    def load(args, into):
        while not stop.is_set():
            codes, rc = transfers(args)
            into.append((codes, rc))

    peers = [threading.Thread(target=load, args=(tls_args, tls)),
             threading.Thread(target=load, args=(kept_args, kept))]
    for p in peers:
        p.start()
    try:
        saves = save_storm(STORM_SECONDS, BASE)
    finally:
        stop.set()
        for p in peers:
            p.join()
    assert saves >= 5
    handshakes = sum(len(c) for c, _ in tls)
    requests = sum(len(c) for c, _ in kept)
    failed_tls = sum(1 for c, _ in tls for x in c if x != "200")
    reset = sum(1 for c, _ in kept for x in c if x != "200")
    print("saves %d, handshakes %d (%d failed), kept requests %d (%d failed)"
          % (saves, handshakes, failed_tls, requests, reset))
    assert handshakes > 0 and requests > 0
    assert failed_tls == 0, tls
    assert reset == 0, kept
    assert all(rc == 0 for _, rc in tls + kept)
