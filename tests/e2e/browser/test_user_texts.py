"""What a user reads after a save, in Chromium against the appliance with
the build's pages and catalogues: the box's own backup, downloaded from
its backup page and restored there, loads without a refused line; a
refused value names the field as the page labels it, in the page's
language; the workload picture arrives RLE4-compressed and is drawn."""

import os
import struct

import pytest
from selenium.webdriver.support import expected_conditions as EC

from conftest import APP
from test_content import catalogue
from test_flows import notes, save_button, shot, submit, type_into, until


def said(lang, text):
    return catalogue(lang).get(text, text)


def wait_download(downloads, seconds=30):
    """The one file that arrived whole in the download directory."""
    def arrived(_):
        names = os.listdir(downloads)
        if names and not [n for n in names if n.endswith(".crdownload")]:
            return os.path.join(downloads, names[0])
        return False
    return until(None, arrived, seconds, "no download")


def refused_lines(lang, body):
    """The lines of body that say a value was not saved, in lang."""
    heads = []
    for text in ("Not saved: %s is not a valid address.", "Not saved: %s is not a valid value.",
                 "Not saved (not permitted):"):
        heads.append(said(lang, text).split("%s")[0].strip())
    return [line for line in body.splitlines() if any(h and h in line for h in heads)]


# (model, page language): the backup downloaded from the page in that
# language and restored through the same page.
RESTORES = [(295, "en"), (295, "de"), (306, "jp")]


@pytest.mark.parametrize("model,lang", RESTORES)
def test_RestoreOwnBackupClean_downloaded_and_restored(appliance_of, browser, downloads, shots, model, lang):
    app = appliance_of(model)
    page = "/maintenance/backup_%s.html" % lang
    browser.get(APP + page)
    browser.find_element("css selector", "a[href='/bin/parameters']").click()
    backup = wait_download(downloads)
    with open(backup, "rb") as f:
        text = f.read()
    assert b" ip_filter_2 " in text and b" ip_addr " in text, text[:400]
    browser.get(APP + page)
    browser.find_element("name", "file").send_keys(backup)
    old = browser.find_element("tag name", "html")
    browser.find_element("css selector", "form[action='/maintenance/setparams.cgi'] button[type=submit]").click()
    until(browser, lambda b: b.switch_to.alert, what="no confirmation").accept()
    until(browser, EC.staleness_of(old), what="no answer page")
    until(browser, lambda b: b.execute_script("return document.readyState") == "complete")
    shot(browser, shots, "restore_own_backup_%s_%s" % (model, lang))
    body = browser.find_element("tag name", "body").text
    assert said(lang, "Parameters are changed. Please wait.") in body, body[:2000]
    assert refused_lines(lang, body) == [], body[:3000]
    assert notes(browser, "err") == [], notes(browser, "err")
    assert app.alive()


# (language, the label of the user's password on the web access page)
LABELS = [("en", "User password"), ("de", None), ("jp", None)]


@pytest.mark.parametrize("lang,label", LABELS)
def test_RefusalNamesField_in_the_page_language(appliance_of, browser, shots, lang, label):
    appliance_of(295)
    label = label or said(lang, "User password")
    browser.delete_all_cookies()
    browser.get(APP + "/security/http_%s.html" % lang)
    # Too short for a password.
    type_into(browser, "any_pwd", "short")
    submit(browser, lambda b: save_button(b, "any_pwd"))
    shot(browser, shots, "refusal_names_field_" + lang)
    errors = notes(browser, "err")
    assert len(errors) == 1, errors
    assert "any_pwd" not in errors[0], errors
    wanted = said(lang, "Not saved: %s needs %d to %d characters.") % (label, 8, 64)
    assert errors[0] == wanted, (errors, wanted)


def test_workload_picture_is_rle4_and_drawn(appliance_of, browser, shots):
    appliance_of(295)
    browser.get(APP + "/info/workload.html")
    img = until(browser, lambda b: b.find_element("css selector", "img[src^='/bin/workload.bmp']"),
                what="no picture")
    # The bytes the page loaded: an RLE4 bitmap of 768 x 128.
    head = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('/bin/workload.bmp', {cache: 'no-store'}).then(r => r.arrayBuffer())
            .then(b => done(Array.from(new Uint8Array(b.slice(0, 54)))));""")
    head = bytes(head)
    width, height, planes, bits, compression = struct.unpack_from("<iiHHI", head, 18)
    assert (head[:2], width, height, bits, compression) == (b"BM", 768, 128, 4, 2), head
    # Chromium decodes it: drawn onto a canvas, the grid's pixels are not
    # all one colour.
    until(browser, lambda b: b.execute_script("return arguments[0].complete && arguments[0].naturalWidth", img),
          what="picture not decoded")
    colours = browser.execute_script("""
        const img = arguments[0];
        const c = document.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        const seen = new Set();
        for (let i = 0; i < d.length; i += 4) seen.add(d[i] << 16 | d[i + 1] << 8 | d[i + 2]);
        return [c.width, c.height, seen.size];""", img)
    assert colours[0] == 768 and colours[1] == 128 and colours[2] >= 2, colours
    shot(browser, shots, "workload_rle4")
