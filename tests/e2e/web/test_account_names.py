"""An account name is never empty, on the web paths: the web access page
posted as the browser sends it with a name emptied, and an uploaded
parameter file with an empty name, are refused with the catalogue's
words and the name stays; the box's own parameter file, downloaded from
the backup page and uploaded again, loads without a refused name.
(SNMP: SnmpCommunityGuardedSet; a file at the start: ParamDefsAccountNames.)"""

import os
import re
import urllib.parse

import pytest

from conftest import curl
from page_form import filled, page_fields

BASE = "http://198.18.0.2"
ORIGIN = ("-H", "Origin: http://198.18.0.2")
ROMFS = os.environ.get("BUILD_ROMFS") or os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "romfs")
NAMES = {"admin_name": "Admin", "usbMg_name": "USB Manager", "any_name": "User"}


def saved(app):
    with open(app.path("/etc/params.dat")) as f:
        return dict((k.strip(), v.strip()) for k, _, v in
                    (l.partition("=") for l in f.read().splitlines()) if _)


def upload(path):
    """As the backup page's form posts it: one file field "file"."""
    rc, body, _ = curl(*ORIGIN, "-F", "file=@%s" % path, BASE + "/maintenance/setparams.cgi")
    return body.decode(errors="replace")


@pytest.mark.parametrize("key", sorted(NAMES))
def test_AccountNameNeverEmpty_form(appliance, key):
    app = appliance(romfs=ROMFS)
    rc, page, _ = curl(BASE + "/security/http.html")
    action, fields = page_fields(page.decode(errors="replace"))
    rc, body, _ = curl(*ORIGIN, "--data-binary",
                       urllib.parse.urlencode(filled(fields, {key: ""})),
                       BASE + (action or "/security/http.html"))
    body = body.decode(errors="replace")
    assert re.search(r"Not saved: [^<]*needs 1 to 64 characters\.", body), body[-3000:]
    assert saved(app).get(key, NAMES[key]) == NAMES[key]


def test_AccountNameNeverEmpty_upload_and_own_file(appliance, tmp_path):
    app = appliance(params={"admin_pwd": "secret-admin-1", "usbMg_pwd": "usb-manager-1",
                            "sys_contact": "Hall 3"}, romfs=ROMFS)
    # The box's own file, as the backup page's link gives it, loads back
    # without a refused name.
    rc, own, _ = curl(BASE + "/bin/parameters")
    assert rc == 0 and b"admin_name" in own, own[:500]
    (tmp_path / "own.dat").write_bytes(own)
    body = upload(tmp_path / "own.dat")
    assert "Invalid parameter file" not in body, body[-3000:]
    for key in NAMES:
        assert not re.search(r"Not saved: %s\b" % key, body), body[-3000:]
    assert saved(app)["admin_name"] == "Admin"
    # A file with an empty name: that line is refused and named, the other
    # line applies.
    (tmp_path / "empty.dat").write_text(" admin_name = \n sys_contact = Hall 4\n")
    body = upload(tmp_path / "empty.dat")
    assert re.search(r"Not saved: [^<]*needs 1 to 64 characters\.", body), body[-3000:]
    values = saved(app)
    assert values["admin_name"] == "Admin", values
    assert values["sys_contact"] == "Hall 4", values
