"""Configuration forms end to end: curl posts a form to the appliance
binary, the parameter file shows what was written."""

import os

import pytest

from conftest import curl

BASE = "http://198.18.0.2"


def params_file(app):
    with open(app.path("/etc/params.dat")) as f:
        return f.read()


def test_a_form_writes_commits_and_saves(appliance):
    app = appliance()
    rc, body, _ = curl("-d", "action=set&dns_primary=198.18.0.53",
                       BASE + "/network/dns.html")
    assert rc == 0
    assert b"Parameters have been changed." in body, body
    assert "198.18.0.53" in params_file(app)


def test_a_form_without_accepted_fields_saves_nothing(appliance):
    app = appliance()
    before = os.stat(app.path("/etc/params.dat")).st_mtime_ns
    text = params_file(app)
    for form in ("action=set&crashes=5", "action=set&Dns_primary=198.18.0.54",
                 "action=show&dns_primary=198.18.0.54"):
        rc, body, _ = curl("-d", form, BASE + "/network/dns.html")
        assert rc == 0
        assert b"Parameters have been changed." not in body, form
    assert params_file(app) == text
    assert os.stat(app.path("/etc/params.dat")).st_mtime_ns == before


def test_a_form_from_another_site_changes_nothing(appliance):
    app = appliance()
    text = params_file(app)
    rc, body, err = curl("-v", "-H", "Origin: http://198.18.0.3", "-d",
                         "action=set&dns_primary=198.18.0.55",
                         BASE + "/network/dns.html")
    assert "< HTTP/1.1 403" in err
    assert params_file(app) == text


def test_monitoring_check_boxes_and_backup_now(appliance):
    # The page's template is the product's (the build's romfs).
    romfs = os.environ.get("BUILD_ROMFS", "")
    if not os.path.isdir(os.path.join(romfs, "templates", "device")):
        pytest.skip("BUILD_ROMFS not given")
    app = appliance(params={"monitoring": "on", "moniflags": "1",
                            "wdav_monion": "on"}, romfs=romfs)
    rc, body, _ = curl("-d", "action=set&MoniFlag_0=1&MoniFlag_4=1",
                       BASE + "/device/monitor.html")
    assert rc == 0
    assert b"Parameters have been changed." in body, body
    assert "moniflags" in params_file(app)
    line = [l for l in params_file(app).splitlines()
            if l.split("=")[0].strip() == "moniflags"]
    assert line and line[0].split("=")[1].strip() == "17", line

    folder = app.path("/var/moni/monitor")
    before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    rc, body, _ = curl("-d", "action=bupnow", BASE + "/device/monitor.html")
    assert rc == 0
    assert b"Backup monitoring data..." in body, body
    after = set(os.listdir(folder))
    assert after - before, (before, after)
