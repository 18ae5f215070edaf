"""Clients that go before their answer is written, under load: curl gives
up in the middle of a large file, and clients send a request and close at
once (as a browser that navigates away). Every write to such a client
raises a broken pipe; the console gets one line for the whole run, and
the appliance goes on serving."""

import os
import shutil
import socket
import subprocess
import threading

from appliance import FIXTURE_ROMFS
from conftest import curl

BASE = "http://198.18.0.2"
BIG = 2 * 1024 * 1024


def ask_and_go(count):
    for _ in range(count):
        s = socket.create_connection(("198.18.0.2", 80), timeout=5)
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 198.18.0.2\r\n\r\n")
        s.close()


def curl_gives_up(count):
    for _ in range(count):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--limit-rate", "200k",
                        "--max-time", "0.3", BASE + "/big.bin"],
                       capture_output=True, timeout=30)


def test_clients_that_go_early_leave_one_console_line(appliance, tmp_path):
    romfs = str(tmp_path / "romfs")
    shutil.copytree(FIXTURE_ROMFS, romfs)
    with open(os.path.join(romfs, "templates", "big.bin"), "wb") as f:
        f.write(os.urandom(BIG))
    app = appliance(romfs=romfs)
    rc, body, _ = curl(BASE + "/big.bin")
    assert rc == 0 and len(body) == BIG

    peers = [threading.Thread(target=ask_and_go, args=(100,)) for _ in range(4)]
    peers += [threading.Thread(target=curl_gives_up, args=(10,)) for _ in range(2)]
    for p in peers:
        p.start()
    for p in peers:
        p.join()

    rc, body, _ = curl(BASE + "/style.css")
    assert rc == 0 and body
    lines = [l for l in app.output().splitlines() if "sigXXX(13)" in l]
    assert len(lines) == 1, "\n".join(lines[:20])
