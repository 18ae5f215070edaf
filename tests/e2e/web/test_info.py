"""Information pages, log views and downloads end to end: curl in the peer
namespace against the appliance binary, which reads the /proc/net/dev of
its own namespace."""

import os
import re

from conftest import curl

BASE = "http://198.18.0.2"


def get(path):
    rc, body, err = curl("-v", BASE + path)
    assert rc == 0, err
    head = {}
    for line in err.splitlines():
        if line.startswith("< ") and ":" in line:
            k, v = line[2:].split(":", 1)
            head[k.strip().lower()] = v.strip()
    return head, body.decode(errors="replace")


def test_network_counters_of_the_namespace(appliance):
    appliance()
    head, page = get("/info/net")
    assert head["content-type"].startswith("text/html")
    rows = re.findall(r"<tr><th> (\S*) <td> (\w+) <td> (\d+) <td> (\d+) </tr>", page)
    eth0 = [r for r in rows if r[0] == "eth0"]
    assert len(eth0) == 1, page
    at = rows.index(eth0[0])
    assert [r[1] for r in rows[at:at + 8]] == [
        "bytes", "packets", "errors", "drop", "fifo", "frames", "compressed",
        "multicast"]
    # curl's own request reached the appliance: bytes were received.
    assert int(eth0[0][2]) > 0
    assert "lo" not in [r[0] for r in rows]


def test_threads_and_kernel_files(appliance):
    appliance()
    _, page = get("/info/threads")
    assert "<H2> Thread Information Table </H2>" in page
    assert re.search(r"<td>ThreadsInfo</td><td>[1-9]\d*</td>", page), page
    assert re.search(r"<td>HTTP_1</td>", page), page
    head, text = get("/info/file?/proc/net/dev")
    assert head["content-type"].startswith("text/plain")
    assert "eth0:" in text
    _, text = get("/info/file?/dev/zero")
    assert text == "Access denied"


def test_directory_listing_with_an_odd_name(appliance):
    app = appliance()
    os.makedirs(app.path("/var/odd"), exist_ok=True)
    with open(app.path("/var/odd/a\"b'<c> d"), "w") as f:
        f.write("odd\n")
    os.chmod(app.path("/var/odd/a\"b'<c> d"), 0o644)
    _, page = get("/info/dir?/var/odd")
    assert "a&quot;b&#39;&lt;c&gt; d" in page
    assert "<c>" not in page
    link = re.search(r"filler\('/info/file\?([^']*)','en'\)", page).group(1)
    _, text = get("/info/file?" + link)
    assert text == "odd\n"


def test_parameter_downloads(appliance):
    appliance()
    head, text = get("/txt/parameters.txt")
    assert head["content-type"].startswith("text/plain")
    assert re.search(r"^ ip_addr += 198\.18\.0\.2\r$", text, re.M), text[:2000]
    head, data = get("/bin/parameters")
    assert head["content-type"].startswith("application/octet-stream")
    assert head["content-disposition"].startswith(
        "attachment; filename=DS20_parameters.txt")
    assert data == text
    _, hidden = get("/txt/hidden.txt")
    assert " (temporarily)\r\n" in hidden


def test_device_versions_statistics_and_partitions(appliance):
    app = appliance()
    os.makedirs(app.path("/flash"), exist_ok=True)
    get("/contact.html")
    head, page = get("/info/dev")
    assert head["content-type"].startswith("text/html")
    names = re.findall(r"<tr><th> ([\w ]+?) <td> [^<]+ <td> 0x[0-9a-f]{8} </tr>", page)
    assert names == ["Sys", "Nqz Init", "Nqz Threads", "Linux", "Libnqz",
                     "OpenSSL", "SNMP", "Wpa Supplicant"], page
    assert re.search(r"<tr><th> Creation <td> \d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4} <td> </tr>", page), page
    alive = re.search(r"<H5> Tasks: alive:(\d+) overRun:(\d+)</H5>", page)
    assert alive and int(alive.group(1)) >= 5, page
    row = re.search(r"<tr><th> Max PageSize <td> (\d+) <td> (\d+) <td> (-?\d+) <td> (\S+) </tr>", page)
    assert row and int(row.group(1)) > 0 and row.group(4).startswith("/"), page
    vb = re.search(r"<tr><th> Max VBuffer <td> (\d+) <td> (\d+) <td> (-?\d+) <td> \S+ </tr>", page)
    assert vb and int(vb.group(3)) == int(vb.group(2)) - int(vb.group(1)), page
    assert int(vb.group(3)) >= 0, page
    flash = re.search(r"<tr><td> u-boot <td> 2048 <td> /flash <td> (\d+) <td> (\d+) <td> (\d+) </tr>", page)
    assert flash and int(flash.group(1)) > 0, page
    assert "<tr><td> firmware <td> 30720 <td>  <td> 0 <td> 0 <td> 0 </tr>" in page
    assert re.search(r"<tr><td> RomFS <td> 0 <td> /romfs <td> \d+ <td> \d+ <td> \d+ </tr>", page), page


def test_polled_answers_never_come_from_a_cache(appliance):
    # The pages' script polls these for values that change from call to
    # call; a cached answer would freeze the page.
    appliance()
    for path, fields in (("/info/wloadstate.html", 16),
                         ("/maintenance/updatestate.html", 4)):
        head, text = get(path)
        assert head["cache-control"] == "no-cache", (path, head)
        assert head["pragma"].lower() == "no-cache", (path, head)
        assert "1970" not in head.get("last-modified", ""), (path, head)
        assert len(text.strip().split("|")) >= fields, (path, text)
