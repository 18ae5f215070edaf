"""The firmware update from the browser's side: curl uploads files made by
tools/mkupdate to the appliance binary, polls the state text and watches
the process end with exit code 2 after a written image."""

import os
import re
import subprocess
import time

from conftest import curl

BASE = "http://198.18.0.2"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ROMFS = os.path.join(SOURCE, "romfs")
MAKER = os.path.join(SOURCE, "tools", "mkupdate", "mkupdate.py")
BS_UPDATE = bytes.fromhex("A0FFFFF0")


def make(path, *args):
    subprocess.run(["/usr/bin/python3", MAKER, "-o", str(path)] + list(args),
                   check=True, stdout=subprocess.DEVNULL)
    return path


def upload(path, name=None):
    spec = "file=@%s" % path
    if name:
        spec += ";filename=%s" % name
    rc, body, err = curl("-F", spec, BASE + "/maintenance/updatecheck.html")
    assert rc == 0, err
    return body.decode(errors="replace")


def polled():
    rc, body, _ = curl(BASE + "/maintenance/updatestate.html")
    return body.decode(errors="replace") if rc == 0 else None


def wait_polled(done, timeout=30):
    deadline = time.monotonic() + timeout
    text = None
    while time.monotonic() < deadline:
        text = polled()
        if text is not None and done(text):
            break
        time.sleep(0.1)
    return text


def test_refused_files(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    good = make(tmp_path / "good.bin", "--compat", "295:1.0", "--payload-size", "3000")
    short = tmp_path / "short.bin"
    short.write_bytes(good.read_bytes()[:100])
    cases = [
        make(tmp_path / "magic.bin", "--magic", "NQDX", "--compat", "295:1.0", "--payload-size", "3000"),
        short,
    ]
    for f in cases:
        page = upload(f)
        assert "Unrecognizable update file: the file is wrong or corrupted." in page, page
        assert re.search(r'content="2; url=[^"]*/maintenance/update(_en)?\.html"', page), page
    # No upload at all.
    rc, body, _ = curl("-d", "", BASE + "/maintenance/updatecheck.html")
    assert b"Unrecognizable update file" in body, body
    # Another product's file passes the page's check; the task refuses it
    # and the page shows why.
    other = make(tmp_path / "other.bin", "--compat", "287:1.0", "--payload-size", "3000")
    assert "Update file is verified. Please wait..." in upload(other)
    assert wait_polled(lambda t: t.startswith("Update ")) == \
        "Update incompatible software: The file is not made for this device. Error:255 Done:0|1|0|\r\n\r\n"
    # A damaged file (a flipped payload bit): the task refuses it without a
    # version line, and the page says why in words.
    damaged = make(tmp_path / "damaged.bin", "--compat", "295:1.0", "--payload-size", "3000",
                   "--flip-bit", "7")
    assert "Update file is verified. Please wait..." in upload(damaged)
    why = "Update failed: The file is damaged: its length or checksum is wrong. Error:7 Done:0"
    assert wait_polled(lambda t: "Error:7" in t) == why + "|1|0|\r\n\r\n"
    rc, body, _ = curl(BASE + "/maintenance/update.html")
    assert why in body.decode(errors="replace")
    # A good file with markup in its name, on a flash device that cannot be
    # written: the name shows escaped once.
    os.makedirs(app.path("/dev/mtdblock1"), exist_ok=True)
    page = upload(good, 'x"<b>&.bin')
    assert "Update file is verified. Please wait..." in page, page
    assert "Error:5" in wait_polled(lambda t: t.startswith("Update ") and "Error:5" in t)
    rc, body, _ = curl(BASE + "/maintenance/update.html")
    page = body.decode(errors="replace")
    # curl sends the quote as %22.
    assert "x%22&lt;b&gt;&amp;.bin" in page, page
    assert "&amp;lt;" not in page and '"<b>' not in page
    assert app.alive()


def test_whole_update_ends_in_a_restart(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    image = make(tmp_path / "u.bin", "--type", "RTFS", "--version", "20.1.17",
                 "--compat", "295:1.0", "--payload-size", "2097152")
    with open(app.path("/dev/mtdblock1"), "wb") as f:
        f.write(b"\x5a" * 4096)
    page = upload(image, "u.bin")
    assert "Update file is verified. Please wait..." in page, page
    assert re.search(r'http-equiv="refresh" content="2; url=[^"]*/maintenance/updater(_en)?\.html"', page), page
    # A second upload while the first one runs (or restarts) is refused.
    rc, second, _ = curl("-F", "file=@%s" % image, BASE + "/maintenance/updatecheck.html")
    assert rc != 0 or b"Unrecognizable update file" in second, second
    seen = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        text = polled()
        if text is None:
            break
        seen.append(text)
        if "|18|100|" in text:
            break
        time.sleep(0.05)
    assert any(t.endswith("|18|100|\r\n\r\n") for t in seen), seen[-5:]
    assert any(t.startswith("The device is restarting.") for t in seen), seen[-5:]
    rc = app.proc.wait(timeout=60)
    app.proc = None
    app._log.close()
    assert rc == 2, app.output()[-3000:]
    dev = open(app.path("/dev/mtdblock1"), "rb").read()
    assert dev[:4] == BS_UPDATE
    assert dev[4:] == image.read_bytes()
