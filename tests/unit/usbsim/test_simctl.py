"""simctl driving the standalone simulated host."""
import os
import runpy
import shutil
import subprocess
import tempfile
import time

import pytest

SIMCTL = os.path.join(os.environ["SIMCTL_DIR"], "simctl")


Ctl = runpy.run_path(SIMCTL)["Ctl"]  # simctl has no .py name to import by


@pytest.fixture
def host():
    root = tempfile.mkdtemp(prefix="us.", dir="/tmp")
    env = dict(os.environ, APPLIANCE_ROOT=root, APPLIANCE_SIM="1")
    out = open(os.path.join(root, "out.txt"), "w+")
    proc = subprocess.Popen([os.environ["USBSIM_HOST"]], env=env, stdout=out)
    sock = os.path.join(root, "sim/usb/ctl")
    for _ in range(100):
        if os.path.exists(sock) and "control socket" in open(out.name).read():
            break
        time.sleep(0.05)
    yield root, env, out.name
    proc.terminate()
    assert proc.wait(timeout=5) == 0
    out.close()
    shutil.rmtree(root)


def run(env, *args, stdin=None):
    return subprocess.run([SIMCTL, *args], env=env, input=stdin, capture_output=True, text=True)


def wait_for(path, text):
    for _ in range(100):
        if text in open(path).read():
            return True
        time.sleep(0.05)
    return False


def test_plug_shows_reply_tree_and_hexdump(host):
    root, env, out = host
    r = run(env, "plug", "id=a", "model=loop", "bus=1", "devpath=1.3")
    assert r.returncode == 0
    assert r.stdout.startswith("ok devnum=")
    tree = os.path.join(root, "sys/devices/simhcd/usb1/1-1.3")
    assert open(os.path.join(tree, "devpath")).read() == "1.3\n"
    assert wait_for(out, "|add@/devices/sim")
    assert "uevent" in open(out).read()


def test_commands_from_stdin_and_errors(host):
    root, env, _ = host
    r = run(env, stdin="plug id=a model=loop bus=1 devpath=2\nstats id=nope\nlist\n")
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[0].startswith("ok devnum=")
    assert lines[1].startswith("err unknown id")
    assert lines[2].startswith("ok a:bus=1,devpath=2")


def test_module_keeps_one_connection(host):
    root, _, _ = host
    ctl = Ctl(os.path.join(root, "sim/usb/ctl"))
    assert ctl.command("plug id=p model=loop bus=1 devpath=1 port=3").startswith("ok")
    assert ctl.command("power port=3 off") == "ok"
    assert not os.path.exists(os.path.join(root, "sys/devices/simhcd/usb1/1-1"))
    assert ctl.command("power port=3 on") == "ok"
    assert ctl.command("bogus") == "err unknown command bogus"
    assert "p:bus=1,devpath=1,devnum=3" in ctl.command("list")
    ctl.close()


def test_missing_socket_is_reported():
    env = dict(os.environ, APPLIANCE_ROOT="/nonexistent-root")
    r = run(env, "list")
    assert r.returncode == 2
    assert "simctl:" in r.stderr
