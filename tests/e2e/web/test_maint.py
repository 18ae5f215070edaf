"""Maintenance actions end to end: restart (warm and cold), factory reset
and the parameter file upload, with curl against the appliance binary.
The restart tests watch the process end and its exit code."""

import time

from conftest import curl

BASE = "http://198.18.0.2"


def wait_for_exit(app, timeout=30):
    """The exit code of a process that ends on its own, and how long it
    took; the fixture then has nothing left to stop."""
    start = time.monotonic()
    rc = app.proc.wait(timeout=timeout)
    took = time.monotonic() - start
    app.proc = None
    app._log.close()
    return rc, took


def test_restart_warm_and_cold(appliance):
    for form, code, how_long in (("", 0, b"wait 10:"),
                                 ("cold=1", 2, b"wait 20:")):
        app = appliance()
        rc, body, _ = curl("-d", form, BASE + "/maintenance/restart.cgi")
        assert rc == 0
        assert how_long in body, body
        assert b"The device is restarting." in body, body
        exit_code, took = wait_for_exit(app)
        assert exit_code == code, app.output()[-3000:]
        assert 3.0 <= took <= 25.0, took


def test_factory_reset_removes_the_parameter_file(appliance):
    app = appliance()
    rc, body, _ = curl("-d", "", BASE + "/maintenance/reset.cgi")
    assert b"The device is restarting." in body, body
    exit_code, _ = wait_for_exit(app)
    assert exit_code == 0
    import os
    assert not os.path.exists(app.path("/etc/params.dat"))


def test_parameter_upload(appliance, tmp_path):
    app = appliance()
    good = tmp_path / "good.txt"
    good.write_text("dns_primary = 198.18.0.60\nnosuch = 1\n")
    rc, body, _ = curl("-F", "file=@%s" % good,
                       BASE + "/maintenance/setparams.cgi")
    assert b"Parameters are changed. Please wait." in body, body
    with open(app.path("/etc/params.dat")) as f:
        assert "198.18.0.60" in f.read()
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"garbage\nnosuch = 3\n\x00\x01\n")
    invalid = b"Invalid parameter file. No parameters have been changed."
    rc, body, _ = curl("-F", "file=@%s" % bad,
                       BASE + "/maintenance/setparams.cgi")
    assert invalid in body, body
    rc, body, _ = curl("-d", "", BASE + "/maintenance/setparams.cgi")
    assert invalid in body, body
    # Nothing restarts.
    time.sleep(7)
    assert app.alive()
