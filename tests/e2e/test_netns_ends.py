"""No namespace of tests/e2e/netns.py outlives its program, however the
program ends: a pair left up goes at exit, on an error, Ctrl-C, SIGTERM and
SIGHUP; after SIGKILL, the next program's up() sweeps it once nothing runs
in it. A pytest run stopped with Ctrl-C takes its fixture's pair along."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402

# A program that makes a pair, prints its names and ends as told.
OWNER = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, %r)
    import netns
    pair = netns.Pair(addr=False)
    pair.up()
    print(pair.app, pair.peer, flush=True)
    sys.stdin.readline()  # the test has seen the pair
    how = sys.argv[1]
    if how == "raise":
        raise RuntimeError("a failed test")
    if how == "wait":
        time.sleep(60)
""" % HERE)

# A pytest file whose fixture holds a pair while its test waits.
SUITE = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, %r)
    import netns
    import pytest

    @pytest.fixture
    def pair():
        p = netns.Pair(addr=False)
        p.up()
        print(p.app, p.peer, flush=True)
        try:
            yield p
        finally:
            p.down()

    def test_waits(pair):
        time.sleep(60)
""" % HERE)


def listed(name):
    return os.path.exists("/run/netns/" + name)


def wait_gone(names, timeout=20):
    deadline = time.monotonic() + timeout
    while any(listed(n) for n in names) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [n for n in names if listed(n)]


def _default_sigint():
    # A run started in the background has SIGINT ignored, which Python keeps.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(argv):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, preexec_fn=_default_sigint)
    names = []
    while len(names) < 2:
        line = proc.stdout.readline()
        assert line, "the owner ended before its pair was up"
        words = line.split()
        if len(words) == 2 and all(w[:3] in ("apl", "per") for w in words):
            names = words
    assert all(listed(n) for n in names), names
    proc.stdin.write("\n")
    proc.stdin.flush()
    return proc, names


@pytest.mark.parametrize("how,sig", [
    ("exit", None),
    ("raise", None),
    ("wait", signal.SIGINT),
    ("wait", signal.SIGTERM),
    ("wait", signal.SIGHUP),
])
def test_the_owners_end_removes_its_pair(tmp_path, how, sig):
    script = tmp_path / "owner.py"
    script.write_text(OWNER)
    proc, names = start([sys.executable, str(script), how])
    if sig is not None:
        proc.send_signal(sig)
    proc.wait(30)
    assert wait_gone(names) == []


def test_a_killed_owners_pair_is_swept_once_empty(tmp_path):
    script = tmp_path / "owner.py"
    script.write_text(OWNER)
    proc, names = start([sys.executable, str(script), "wait"])
    # Something still running inside keeps the pair from the sweep.
    inside = subprocess.Popen(["ip", "netns", "exec", names[0], "sleep", "60"])
    other = netns.Pair(addr=False)
    try:
        proc.kill()
        proc.wait(30)
        assert all(listed(n) for n in names)
        other.up()
        assert listed(names[0]) and not listed(names[1])
        other.down()
        inside.kill()
        inside.wait(30)
        other.up()
        assert wait_gone(names) == []
    finally:
        other.down()
        if inside.poll() is None:
            inside.kill()
            inside.wait()
        for n in names:
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)


def test_ctrl_c_in_a_pytest_run_removes_the_fixtures_pair(tmp_path):
    suite = tmp_path / "test_waiting.py"
    suite.write_text(SUITE)
    proc, names = start([sys.executable, "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
                         str(suite)])
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert wait_gone(names) == [], out
