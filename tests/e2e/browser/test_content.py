"""What the pages hand to the browser beyond the page itself: downloads with
their types and attachment names, the fragments of the information page;
the roles (no login, a user against a USB manager); every shipped language
after a login and the Japanese script on screen; hostile values in the
device name, a port tag, the SSID and an uploaded file's name."""

import os
import re
import subprocess
import sys
import time

import pytest
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.support.ui import WebDriverWait

from conftest import APP, SOURCE, _web, enter_account, limit
from test_pages import ACCOUNTS, HOSTILE, TOKEN_LEFT, install_certificates, open_page, shot

sys.path.insert(0, os.path.join(SOURCE, "tools", "usbclient"))
import usbclient as uc  # noqa: E402


def wait(browser, what, seconds=30):
    return WebDriverWait(browser, limit(seconds), poll_frequency=0.1).until(what)


def wait_for(predicate, seconds=30):
    deadline = time.monotonic() + limit(seconds)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def local(url):
    return re.sub(r"^https?://[^/]+", "", url)


def no_dialog(browser):
    try:
        browser.switch_to.alert.dismiss()
        return False
    except NoAlertPresentException:
        return True


def product_value(model, key):
    with open(os.path.join(SOURCE, "tests", "fixtures", "product", str(model)), encoding="utf-8") as f:
        return re.search(r"^%s=(.*)$" % key, f.read(), re.M).group(1)


def sim(app, line):
    """One command to the simulated USB host, once the USB server has given
    it the port map."""
    def once():
        if not os.path.exists(app.path("/sim/usb/ctl")):
            return None
        ctl = _web.simctl.Ctl(app.path("/sim/usb/ctl"), 10)
        try:
            answer = ctl.command(line)
        finally:
            ctl.close()
        return None if answer.startswith("err no port mapping") else answer
    answer = wait_for(once)
    assert answer and answer.startswith("ok"), (line, answer)


def log_in(browser, name, pwd, page="/index.html"):
    browser.delete_all_cookies()
    browser.get(APP + page)
    assert enter_account(browser, name), name
    browser.find_element("name", "pwd").send_keys(pwd)
    browser.find_element("css selector", "button[type=submit]").click()
    wait(browser, lambda d: d.get_cookie("SessKey") and local(d.current_url).startswith("/start"))


def usb_client():
    def once():
        try:
            return uc.UsbClient.connect("198.18.0.2")
        except OSError:  # not listening yet
            return None
    c = wait_for(once)
    assert c, "the USB server does not listen"
    c.hello()
    return c


# ---------------------------------------------------------------- downloads

def answer_head(browser, url):
    """(status, Content-Type, Content-Disposition) of a GET from the page."""
    browser.set_script_timeout(limit(30))
    return browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(arguments[0], {cache: 'no-store'})
            .then(r => r.arrayBuffer().then(() =>
                done([r.status, r.headers.get('content-type'), r.headers.get('content-disposition')])))
            .catch(e => done([0, String(e), null]));""", url)


NAME = product_value(295, "default_name")
# (the page with the link, the link, the answer's type, the attachment name
# or None for a text the browser shows, what the file holds)
DOWNLOADS = [
    ("/maintenance/backup.html", "/bin/parameters", "application/octet-stream", NAME + "_parameters.txt",
     b" ip_addr "),
    ("/info/index.html", "/bin/monilog", "application/octet-stream", NAME + "_monitor.txt", b""),
    ("/security/showcert.html", "/bin/cert_self.pem", "application/octet-stream", NAME + "_certssc.crt",
     b"-----BEGIN CERTIFICATE-----"),
    ("/security/showforg1.html", "/bin/cert_forg.pem", "application/octet-stream", NAME + "_certimported.pem",
     b"-----BEGIN CERTIFICATE-----"),
    ("/security/showrequ.html", "/bin/cert_req.pem", "application/octet-stream", NAME + "_certreq.csr",
     b"-----BEGIN CERTIFICATE REQUEST-----"),
    ("/info/workload.html", "/bin/workload.bmp", "application/octet-stream", NAME + "_workload.bmp", b"BM"),
    ("/maintenance/backup.html", "/txt/parameters.txt", "text/plain", None, " ip_addr "),
    ("/maintenance/backup.html", "/txt/hidden.txt", "text/plain", None, " (temporarily)"),
    ("/info/index.html", "/txt/sysmon.txt", "text/plain", None, ""),
    ("/device/monitor.html", "/txt/monilog", "text/html", None, ""),
    ("/opensrc.html", "/licences/GPLv2.txt", "text/plain", None, "GNU GENERAL PUBLIC LICENSE"),
    ("/opensrc.html", "/licences/wpasupplicant.txt", "text/plain", None, "wpa_supplicant"),
]


@pytest.mark.parametrize("page,link,mime,attachment,holds", DOWNLOADS, ids=[d[1] for d in DOWNLOADS])
def test_downloads_arrive_with_their_type_and_name(appliance_of, browser, downloads, page, link, mime,
                                                   attachment, holds):
    if not getattr(test_downloads_arrive_with_their_type_and_name, "app", None):
        app = test_downloads_arrive_with_their_type_and_name.app = appliance_of(295)
        install_certificates(app, "Test CA")
    browser.get(APP + page)
    anchors = browser.find_elements("css selector", "a[href='%s']" % link)
    if link == "/bin/workload.bmp":
        assert browser.find_elements("css selector", "img[src^='%s']" % link)  # shown, and saved by URL
        browser.get(APP + link)
    else:
        assert anchors, (page, link)
        anchors[0].click()
    if attachment:
        path = os.path.join(downloads, attachment)
        done = lambda _: os.path.exists(path) and not [n for n in os.listdir(downloads) if n.endswith(".crdownload")]
        try:
            wait(browser, done)
        except TimeoutException:
            pass
        arrived = os.listdir(downloads)
        assert arrived == [attachment], arrived
        with open(path, "rb") as f:
            assert holds in f.read()
        status, ctype, disposition = answer_head(browser, APP + link)
        assert (status, ctype.split(";")[0]) == (200, mime), (status, ctype)
        # (the charset parameter follows the name: the browser ignores it)
        assert disposition.split(";")[:2] == ["attachment", " filename=" + attachment], disposition
    else:
        wait(browser, lambda d: local(d.current_url) == link)
        assert browser.execute_script("return document.contentType") == mime
        assert holds in browser.find_element("tag name", "body").text
        status, ctype, disposition = answer_head(browser, APP + link)
        assert (status, ctype.split(";")[0], disposition) == (200, mime, None)
        assert os.listdir(downloads) == []


# ------------------------------------------------ the information fragments

def test_information_fragments_load_into_the_box(appliance_of, browser, shots):
    appliance_of(295)
    nav, _, logs = open_page(browser, APP + "/info/index.html")
    assert nav == 200 and logs == []
    fills = [b.get_attribute("data-fill") for b in browser.find_elements("css selector", "button[data-fill]")]
    assert len(fills) >= 9, fills
    for i, url in enumerate(fills + ["the listing's first link"]):
        browser.get_log("browser")
        browser.execute_script("performance.clearResourceTimings()")
        if i < len(fills):
            browser.find_elements("css selector", "button[data-fill]")[i].click()
        else:
            # A link inside a fragment loads into the box as well.
            browser.find_elements("css selector", "button[data-fill='/info/dir']")[0].click()
            wait(browser, lambda d: d.find_elements("css selector", "#box a"))
            browser.execute_script("performance.clearResourceTimings()")
            link = browser.find_elements("css selector", "#box a")[0]
            url = link.get_attribute("href")
            link.click()
        wait(browser, lambda d: d.execute_script(
            "const b = document.getElementById('box');"
            "return !b.hasAttribute('aria-busy') && b.innerText.trim().length > 0;"))
        assert local(browser.current_url).split("#")[0] == "/info/index.html", url
        box = browser.find_element("id", "box")
        assert "The request failed." not in box.text, url
        answers = browser.execute_script(
            "return performance.getEntriesByType('resource').map(r => [r.name, r.responseStatus]);")
        # A load the page itself replaced (the workload picture polled again
        # with a new query before the first answer came, on a slow machine)
        # ends with status 0; a later answer for the same path stands for it.
        def superseded(k):
            path = answers[k][0].split("?")[0]
            return any(n.split("?")[0] == path and 200 <= s < 400 for n, s in answers[k + 1:])
        assert answers and all(200 <= s < 400 or (s == 0 and superseded(k))
                               for k, (_, s) in enumerate(answers)), (url, answers)
        assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == [], url
        assert TOKEN_LEFT.findall(box.text) == [], url
        browser.execute_script("arguments[0].scrollIntoView();", box)
        shot(browser, shots, "info_fragment_%d" % i)


# ------------------------------------------------------------ roles, states

def test_without_login_every_page_is_the_administrators(appliance_of, browser):
    appliance_of(295)  # the factory state: sessKeys off
    browser.delete_all_cookies()
    for p in ("/start.html", "/network/ipv4.html"):
        nav, _, logs = open_page(browser, APP + p)
        assert (nav, local(browser.current_url), logs) == (200, p, [])
        assert browser.find_element("css selector", ".top .user").text == "Admin"
        # No session: nothing to log out of.
        assert not browser.find_elements("css selector", "a[href='/exit.html']")
    form = browser.find_element("css selector", "main form[method=post]")
    assert form.find_element("name", "ip_addr").get_attribute("value") == "198.18.0.2"


def test_a_user_sees_no_hot_mark_and_no_manager_controls(appliance_of, browser, shots):
    app = appliance_of(295, ACCOUNTS)
    sim(app, "plug id=d model=hid port=3 vid=0x1234 pid=0x5678 manufacturer=ACME product=Keys serial=K1")
    with usb_client() as c:
        def slot():
            return next((e["slot"] for e in c.device_list()[1] if e["port"] == 3), None)
        assert wait_for(lambda: slot() is not None)
        s = slot()
        r = c.connect_device(s, 3, "alice")
        assert (r.status, r.error) == (0, 0)
        for name, pwd, manager in (("User", "secret-pass-3", False), ("USB Manager", "secret-pass-2", True)):
            log_in(browser, name, pwd)

            def tile(d):
                d.get(APP + "/start.html")
                t = d.find_elements("css selector", ".tiles .tile")[2]
                return t if "Occupied by alice" in t.text else None
            t = wait(browser, tile)
            assert bool(t.find_elements("css selector", ".hot")) == manager, name
            # A user cannot tell a held device from a free one: no colour.
            marks = {"busy", "free"} & set(t.get_attribute("class").split())
            assert marks == ({"busy"} if manager else set()), name
            assert bool(t.find_elements("css selector", "a[href='/security/usbport3.html']")) == manager, name
            assert bool(t.find_elements("css selector", "button[type=submit]")) == manager, name
            menu = {local(a.get_attribute("href")) for a in browser.find_elements("css selector", "nav.side a")}
            assert ("/security/usb.html" in menu) == manager, (name, menu)
            browser.execute_script("arguments[0].scrollIntoView();", t)
            shot(browser, shots, "start_hot_" + name)


# ---------------------------------------------------------------- languages

def catalogue(lang):
    path = os.path.join(SOURCE, "romfs", "locale", lang + ".po")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return dict(re.findall(r'^msgid "(.+)"\nmsgstr "(.+)"$', f.read(), re.M))


LANGUAGES = ["en"] + sorted(n[:-3] for n in os.listdir(os.path.join(SOURCE, "romfs", "locale")) if n.endswith(".po"))


# The html lang attribute: a language tag, not the catalogue's key.
TAGS = {"jp": "ja", "cn": "zh-Hans", "zh": "zh-Hant", "kr": "ko"}


@pytest.mark.parametrize("lang", LANGUAGES)
def test_login_and_start_in_every_shipped_language(appliance_of, browser, shots, lang):
    if not getattr(test_login_and_start_in_every_shipped_language, "app", None):
        test_login_and_start_in_every_shipped_language.app = appliance_of(295, ACCOUNTS)
    words = catalogue(lang)
    said = lambda text: words.get(text, text)
    browser.delete_all_cookies()
    browser.get(APP + "/index_%s.html" % lang)
    assert said("Login") in browser.find_element("tag name", "h1").text
    log_in(browser, "Admin", "secret-pass-1", "/index_%s.html" % lang)
    # A page in the language keeps it as the setting: the plain path follows.
    for p in ("/start_%s.html" % lang, "/start.html"):
        nav, res, logs = open_page(browser, APP + p)
        assert (nav, logs) == (200, []), p
        headings = [h.text for h in browser.find_elements("css selector", "main h2")]
        assert said("Device") in headings and said("USB ports") in headings, (p, headings)
        assert browser.find_element("css selector", "a[href='/exit.html']").text == said("Log out"), p
        assert browser.find_element("css selector", "html").get_attribute("lang") == TAGS.get(lang, lang), p
    if lang != "en":
        assert words, lang
    shot(browser, shots, "start_" + lang)


def test_japanese_page_renders_its_script(appliance_of, browser, shots):
    appliance_of(295)
    nav, _, logs = open_page(browser, APP + "/start_jp.html")
    assert (nav, logs) == (200, [])
    text = browser.find_element("tag name", "body").text
    assert len(re.findall(r"[\u3040-\u30ff\u4e00-\u9fff]", text)) > 20, text[:500]
    shot(browser, shots, "jp_start")
    # The heading's Japanese text drawn, against the same number of
    # characters no font has (drawn as empty boxes) and against blanks: a
    # missing CJK font draws the first like the second.
    h = browser.find_element("css selector", "main h2")
    assert re.search(r"[\u3040-\u30ff\u4e00-\u9fff]", h.text), h.text
    original = h.text

    def drawn(t):
        browser.execute_script("arguments[0].textContent = arguments[1];", h, t)
        return h.screenshot_as_png
    japanese = drawn(original)
    boxes = drawn("\U0010fffd" * len(original))
    blank = drawn("\u3000" * len(original))
    drawn(original)
    assert japanese != boxes and japanese != blank


# ----------------------------------------------------------- hostile values

def literal(browser, selector):
    return browser.find_element("css selector", selector).get_property("value")


@pytest.mark.parametrize("value", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_name_tag_and_ssid_are_shown_as_text(appliance_of, browser, value):
    name, tag = value[:64], value[:32]
    app = appliance_of(306, {"sys_name": name, "dsv_tag_1": tag, "wifi_name": name})
    sim(app, "plug id=h model=hid port=1 vid=0x1234 pid=0x5678 manufacturer=ACME product=Disk serial=H1")

    def start(d):
        d.get(APP + "/start.html")
        t = d.find_elements("css selector", ".tiles .tile")[0]
        return t if t.find_elements("css selector", "li") else None
    tile = wait(browser, start, 60)
    assert no_dialog(browser)
    assert browser.find_element("tag name", "h1").text == name.strip()
    assert browser.find_element("css selector", ".top .device").text == name.strip()
    assert tag.strip() in [li.text for li in tile.find_elements("css selector", "li")]
    for p, field, shown in (("/security/usbport1.html", "input[name=dsv_tag_1]", tag),
                            ("/network/wlan.html", "input[name=wifi_name]", name)):
        nav, _, logs = open_page(browser, APP + p)
        assert no_dialog(browser), p
        assert (nav, logs) == (200, []), p
        assert literal(browser, field) == shown, p
    for p in ("/start.html", "/security/usbport1.html", "/network/wlan.html"):
        browser.get(APP + p)
        assert no_dialog(browser), p
        assert not browser.find_elements("css selector", "img[src='x'], svg"), p


def test_hostile_upload_file_name_is_shown_as_text(appliance_of, browser, tmp_path):
    app = appliance_of(295)
    name = "<img src=x onerror=alert(1)>&amp;{x}%s'.bin"
    image = tmp_path / name
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "mkupdate", "mkupdate.py"), "-o", str(image),
                    "--compat", "295:1.0", "--payload-size", "4096"], check=True, capture_output=True)
    # The image device cannot be opened: the file is accepted, named on the
    # page, and its writing fails without a restart.
    os.makedirs(app.path("/dev/mtdblock1"))
    browser.get(APP + "/maintenance/update.html")
    browser.find_element("name", "file").send_keys(str(image))
    browser.execute_script("document.querySelector('form[enctype] button[type=submit]')"
                           ".removeAttribute('data-confirm');")
    browser.find_element("css selector", "form[enctype] button[type=submit]").click()

    def named(d):
        if re.sub(r"_[a-z]{2}(?=\.html$)", "", local(d.current_url)) != "/maintenance/updater.html":
            return None
        m = d.find_elements("css selector", ".msg")
        return m and name in m[0].text and m[0].text
    try:
        msg = wait(browser, named)
    except TimeoutException:
        raise AssertionError((browser.current_url, browser.find_element("tag name", "body").text))
    assert no_dialog(browser)
    assert not browser.find_elements("css selector", "img[src='x']")
    assert "{x}" in msg and "&amp;" in msg
    browser.get(APP + "/maintenance/updater.html")
    assert no_dialog(browser)
    assert name in browser.find_element("css selector", ".msg").text
    assert not browser.find_elements("css selector", "img[src='x']")
    assert app.alive()
