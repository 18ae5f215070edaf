#!/usr/bin/python3
"""A listener that accepts connections and never reads nor writes: the
peer of the stalled-server cases. Runs until SIGTERM."""
import signal
import socket
import sys
import threading

port = int(sys.argv[1])
address = sys.argv[2] if len(sys.argv) > 2 else "0.0.0.0"
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
# Small buffers: a writer fills them soon.
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind((address, port))
s.listen(16)
held = []
done = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: done.set())


def accept():
    while True:
        c, _ = s.accept()
        held.append(c)
        print("accepted", flush=True)


threading.Thread(target=accept, daemon=True).start()
done.wait()
