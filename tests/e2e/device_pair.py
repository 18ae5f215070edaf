"""The device key pair of a test appliance root. scripts/sim-certs makes one
pair per test process; every root after gets a copy, so that no start
spends its time (or the machine's CPU) on a new RSA key. Roots whose
test is about the first start's own key simply do not call put()."""

import atexit
import os
import shutil
import subprocess
import tempfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
_FILES = ("cert_pkey.pem", "cert_srv.pem")
_made = None


def put(root):
    """root/etc/certs gets the process's pair, unless it holds a key."""
    global _made
    certs = os.path.join(root, "etc", "certs")
    if os.path.exists(os.path.join(certs, "cert_pkey.pem")):
        return
    if _made is None:
        top = tempfile.mkdtemp(prefix="pair.")
        atexit.register(shutil.rmtree, top, True)
        subprocess.run([os.path.join(SOURCE, "scripts", "sim-certs"), top],
                       check=True, stdout=subprocess.DEVNULL)
        _made = os.path.join(top, "etc", "certs")
    os.makedirs(certs, exist_ok=True)
    for name in _FILES:
        shutil.copy2(os.path.join(_made, name), os.path.join(certs, name))
