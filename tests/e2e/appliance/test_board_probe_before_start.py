"""What the board has (its display above all) is known before the first
task starts: the whole appliance on a model with a display runs its LED
test, shows its default text and serves, and its other tasks and the
supervision loop, which read the display, find it there. Under the thread
checker the same run shows no race between the board's probe and them; the
fixture fails on any sanitizer report."""

import re

import conftest as cf
from conftest import display, wait_until


def test_BoardProbeBeforeStart(appliance):
    a = appliance()
    # The default text once the LED test is over (dots: the power inputs).
    assert wait_until(lambda: re.search(r'"D\.?S\.?"', display(a)), cf.limit(30)), display(a)
    a.usbcli("hello")
    r = a.ns.peer_run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10",
                      "http://%s/" % cf.APP_IP, timeout=30)
    assert r.stdout.strip()[:1] in ("2", "3"), (r.stdout, r.stderr)
    assert a.stop() == 0
