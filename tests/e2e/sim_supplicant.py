"""The simulated supplicant's control socket (the board's "wifi/ctl") as the
tests read it: what the appliance has sent the supplicant so far."""

import os
import socket


def sent_commands(app, timeout=10):
    """The commands app (anything with path(appliance_path)) has sent the
    simulated supplicant, in order; empty while its control socket is not
    there. An OSError when the socket does not answer."""
    path = app.path("/sim/wifi/ctl")
    if not os.path.exists(path):
        return []
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        s.sendall(b"commands\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    return data.decode(errors="replace").rstrip("\n").split("\t")
