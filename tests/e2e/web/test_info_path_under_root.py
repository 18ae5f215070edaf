"""The information pages' query path on the simulated board, whose root is
a directory of the host: curl from the peer namespace asks for paths with
"..", "..%2f", a link out of the root and the kernel's /proc/self/root;
nothing of the host's own file system is listed or shown, while files of
the root and the kernel's own (/proc/net/dev) still are."""

import os
import re

from conftest import curl

BASE = "http://198.18.0.2"


def get(query):
    rc, body, err = curl("--path-as-is", BASE + query)
    assert rc == 0, err
    return body.decode(errors="replace")


def shown(page):
    """The heading and the entries' links of a listing (their times move)."""
    return re.findall(r'<h3 class="info">[^<]*</h3>|filler\([^)]*\)', page)


def test_InfoPathUnderRoot_no_host_file_listed_or_shown(appliance):
    app = appliance()
    os.symlink("/", app.path("/var/out"))
    root = get("/info/dir?/")
    assert '<h3 class="info">/</h3>' in root and ">var<" in root and ">usr<" not in root, root[-2000:]
    for q in ("/../../..", "..%2f..%2f..", "/var/..%2f..%2f..%2f..", "%2e%2e%2f%2e%2e"):
        assert shown(get("/info/dir?" + q)) == shown(root), q
    for q in ("/var/out", "/var/out/etc", "/proc/self/root", "/proc/1/root/etc"):
        page = get("/info/dir?" + q)
        assert "Permission denied" in page and ">usr<" not in page, (q, page[-2000:])
    for q in ("/../../../etc/passwd", "..%2f..%2f..%2fetc%2fpasswd", "/var/out/etc/passwd",
              "/proc/self/root/etc/passwd", "/proc/self/cwd/etc/passwd"):
        assert get("/info/file?" + q) == "Access denied", q
    assert "eth0:" in get("/info/file?/proc/net/dev")
    assert get("/info/file?/var/../proc/product_params").startswith(
        open(app.path("/proc/product_params")).read()[:20])
