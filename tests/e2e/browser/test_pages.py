"""Every page in Chromium: opened as administrator (the factory state: no
login), answered 200, no console error, no failed sub-resource, no
unresolved token, a screenshot; the languages; the roles; hostile values
shown as text."""

import json
import os
import re
import subprocess
import time

import pytest
from selenium.webdriver.support.ui import WebDriverWait

from conftest import APP, enter_account, limit, page_rows

HOSTILE = [l for l in open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "web",
                                        "hostile.txt"), encoding="utf-8").read().splitlines() if l]
TOKEN_LEFT = re.compile(r"\{[A-Za-z.\[#?~$_\-][^{}\s]{0,60}\}|M[Ll]\(")
# Rows answered with a template (handlers' own answers and streams aside).
STREAMED = {"/exit.html", "/maintenance/updatecheck.html", "/info/wload"}
FIRMWARE_AND_CERTS = "firmware update and certificate pages"


def template_rows():
    out = []
    for path, level, flags, handler, note in page_rows():
        if path == "soSimple" or flags & 1 or path.endswith(".cgi") or path in STREAMED:
            continue
        out.append((path, handler, note))
    return out


def numbered(path, ports):
    if path == "/security/showforgN.html":
        return [path.replace("N", "1"), path.replace("N", "2")]  # the imported chain's two certificates
    return [path.replace("N", "1"), path.replace("N", str(ports))] if "N.html" in path else [path]


def ossl(cwd, *args):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def install_certificates(app, cn=HOSTILE[0]):
    """A CA whose common name is cn, a certificate it signed (imported with
    the CA as its chain, and as the mail recipient's), a request and the CA
    marked for 802.1X: every certificate page has something to show. The
    CA's hash name."""
    work = app.path("/tmp/certwork")
    os.makedirs(work, exist_ok=True)
    ossl(work, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
         "30", "-utf8", "-subj", "/CN=" + cn + "/O=Test", "-addext", "basicConstraints=critical,CA:TRUE")
    ossl(work, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
         "-subj", "/CN=leaf.example/O=" + cn)
    ossl(work, "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-days", "30", "-out", "leaf.pem")
    h = subprocess.run(["openssl", "x509", "-noout", "-hash", "-in", "ca.pem"], cwd=work, check=True,
                       capture_output=True, text=True).stdout.strip()
    certs = app.path("/etc/certs")
    os.makedirs(certs + "/802.1x", exist_ok=True)

    def put(name, text):
        with open(os.path.join(certs, name), "w") as f:
            f.write(text)
    read = lambda n: open(os.path.join(work, n)).read()
    put("cert_fsrv.pem", read("leaf.pem") + read("ca.pem"))
    put("cert_fpkey.pem", read("leaf.key"))
    put("cert_mime.pem", read("leaf.pem"))
    put("cert_req.pem", read("leaf.csr"))
    put("cert_rpriv.pem", read("leaf.key"))
    put(h + ".0", read("ca.pem"))
    os.symlink("../%s.0" % h, os.path.join(certs, "802.1x", h + ".0"))
    return h


def open_page(browser, url):
    browser.get_log("browser")  # drop what earlier pages left
    browser.get(url)
    nav = browser.execute_script(
        "const n = performance.getEntriesByType('navigation')[0]; return n ? n.responseStatus : 0;")
    res = browser.execute_script(
        "return performance.getEntriesByType('resource').map(r => [r.name, r.responseStatus]);")
    logs = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    return nav, res, logs


def dom_text(browser):
    return browser.execute_script("""
        let t = document.body ? document.body.innerText : '';
        for (const el of document.querySelectorAll('*'))
            for (const a of el.attributes) t += '\\n' + a.value;
        return t;""")


def shot(browser, shots, name):
    path = os.path.join(shots, re.sub(r"[^A-Za-z0-9.]+", "_", name.strip("/")) + ".png")
    browser.save_screenshot(path)
    assert os.path.getsize(path) > 1000


# Pages of a feature model 295 lacks, and the model that has it: on 295 the
# relay page answers 404 and the Wi-Fi page has no Wi-Fi settings to show.
OTHER_MODEL = {"/device/relay.html": 287, "/network/wlan.html": 306}
CASES = [(p, h, n) for p, h, n in template_rows() if p not in OTHER_MODEL]


@pytest.mark.parametrize("path,handler,note", CASES, ids=[c[0] for c in CASES])
def test_every_page_opens_clean(appliance_of, browser, shots, path, handler, note):
    app = getattr(test_every_page_opens_clean, "app", None)
    if app is None:
        app = test_every_page_opens_clean.app = appliance_of(295)
        install_certificates(app, "Test CA")
    for p in numbered(path, 20):
        nav, res, logs = open_page(browser, APP + p)
        assert nav == 200, p
        assert logs == [], json.dumps(logs)
        bad = [r for r in res if not (200 <= r[1] < 400)]
        assert bad == [], p
        assert TOKEN_LEFT.findall(dom_text(browser)) == [], p
        shot(browser, shots, "295" + p)


def test_relay_page_opens_clean_on_the_relay_model(appliance_of, browser, shots):
    appliance_of(287)
    nav, res, logs = open_page(browser, APP + "/device/relay.html")
    assert nav == 200
    assert logs == [], json.dumps(logs)
    assert [r for r in res if not (200 <= r[1] < 400)] == []
    assert TOKEN_LEFT.findall(dom_text(browser)) == []
    shot(browser, shots, "287/device/relay.html")


def shipped_logins():
    """(language, its word for "Login") for English and every catalogue that ships."""
    out = [("en", "Login")]
    locale = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "romfs", "locale")
    for name in sorted(os.listdir(locale)):
        if name.endswith(".po"):
            with open(os.path.join(locale, name), encoding="utf-8") as f:
                m = re.search(r'^msgid "Login"\nmsgstr "(.+)"$', f.read(), re.M)
            if m:
                out.append((name[:-3], m.group(1)))
    return out


@pytest.mark.parametrize("lang,word", shipped_logins())
def test_login_page_in_the_shipped_languages(appliance_of, browser, shots, lang, word):
    appliance_of(295, {"sessKeys": "on", "admin_pwd": "secret-pass-1"})
    nav, res, logs = open_page(browser, APP + "/index_%s.html" % lang)
    assert nav == 200
    assert logs == []
    assert word in browser.find_element("tag name", "h1").text
    shot(browser, shots, "login_" + lang)


def test_failed_login_shows_the_error(appliance_of, browser):
    appliance_of(295, {"sessKeys": "on", "admin_pwd": "secret-pass-1"})
    browser.get(APP + "/index.html")
    assert enter_account(browser, "Admin")
    browser.find_element("name", "pwd").send_keys("wrong-password")
    browser.find_element("css selector", "button[type=submit]").click()
    err = browser.find_element("css selector", ".note.err").text
    assert "password is incorrect" in err


def test_login_and_logout(appliance_of, browser):
    appliance_of(295, {"sessKeys": "on", "admin_pwd": "secret-pass-1"})
    browser.delete_all_cookies()
    browser.get(APP + "/index.html")
    assert enter_account(browser, "Admin")
    browser.find_element("name", "pwd").send_keys("secret-pass-1")
    browser.find_element("css selector", "button[type=submit]").click()
    assert browser.get_cookie("SessKey")
    browser.get(APP + "/contact.html")
    assert "Admin" in browser.find_element("css selector", ".top .user").text
    assert browser.find_element("css selector", "a[href='/exit.html']")


@pytest.mark.parametrize("value", HOSTILE, ids=range(len(HOSTILE)))
def test_hostile_device_name_is_shown_as_text(appliance_of, browser, value):
    appliance_of(295, {"sys_name": value[:64]})
    for p in ("/contact.html", "/device/description.html", "/sitemap.html"):
        browser.get(APP + p)
        try:
            browser.switch_to.alert.dismiss()
            opened = True
        except Exception:
            opened = False
        assert not opened, p
        assert not browser.find_elements("css selector", "img[src='x'], svg"), p
        if p == "/contact.html":
            assert value[:64] in browser.find_element("css selector", "main").text


ACCOUNTS = {"sessKeys": "on", "admin_pwd": "secret-pass-1", "usbMg_pwd": "secret-pass-2", "any_pwd": "secret-pass-3"}


def log_in(browser, name, pwd):
    browser.delete_all_cookies()
    browser.get(APP + "/index.html")
    assert enter_account(browser, name), name
    browser.find_element("name", "pwd").send_keys(pwd)
    browser.find_element("css selector", "button[type=submit]").click()
    # The answer may come after the click returns (slowly under the sanitizers).
    WebDriverWait(browser, limit(30)).until(
        lambda d: d.get_cookie("SessKey"), name)


def menu_links(browser):
    return {a.get_attribute("href").replace(APP, "") for a in browser.find_elements("css selector", "nav.side a")}


@pytest.mark.parametrize("name,pwd,sees,hidden", [
    ("Admin", "secret-pass-1", {"/security/usb.html", "/network/ipv4.html", "/sitemap.html"}, set()),
    ("USB Manager", "secret-pass-2", {"/security/usb.html", "/start.html"}, {"/network/ipv4.html", "/sitemap.html", "/maintenance/restart.html"}),
    ("User", "secret-pass-3", {"/start.html"}, {"/network/ipv4.html", "/sitemap.html", "/info/index.html",
                                                "/security/usb.html"}),
])
def test_menu_shows_what_the_session_may_open(appliance_of, browser, name, pwd, sees, hidden):
    if not getattr(test_menu_shows_what_the_session_may_open, "app", None):
        test_menu_shows_what_the_session_may_open.app = appliance_of(295, ACCOUNTS)
    log_in(browser, name, pwd)
    browser.get(APP + "/contact.html")
    links = menu_links(browser)
    assert sees <= links, links
    assert not (hidden & links), links


def test_manager_is_sent_to_the_start_page_from_an_administrator_page(appliance_of, browser):
    appliance_of(295, ACCOUNTS)
    log_in(browser, "USB Manager", "secret-pass-2")
    browser.get(APP + "/sitemap.html")
    assert re.sub(r"^https?://[^/]+", "", browser.current_url).startswith("/start")


def test_certificate_pages_show_a_hostile_certificate_as_text(appliance_of, browser, shots):
    app = appliance_of(295)
    h = install_certificates(app)
    for p in ("/security/certificate.html", "/security/authentication.html", "/security/showforg1.html",
              "/security/showforg2.html", "/security/showmime.html", "/security/showca.html?name=%s&no=1" % h):
        nav, res, logs = open_page(browser, APP + p)
        try:
            browser.switch_to.alert.dismiss()
            opened = True
        except Exception:
            opened = False
        assert not opened, p
        assert nav == 200, p
        assert logs == [], json.dumps(logs)
        assert not browser.find_elements("css selector", "img[src='x'], svg"), p
        assert HOSTILE[0] in browser.find_element("css selector", "main").text, p
        shot(browser, shots, "hostile" + p.split("?")[0])


def test_update_progress_polls_to_hundred(appliance_of, browser, shots, tmp_path):
    app = appliance_of(295)
    image = tmp_path / "u.bin"
    subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                                     "tools", "mkupdate", "mkupdate.py"),
                    "-o", str(image), "--compat", "295:1.0", "--payload-size", "4194304"], check=True)
    with open(app.path("/dev/mtdblock1"), "wb") as f:
        f.write(b"\x5a" * 4096)
    browser.get(APP + "/maintenance/update.html")
    page = subprocess.run(["curl", "-s", "--max-time", "30", "-F", "file=@%s" % image,
                           APP + "/maintenance/updatecheck.html"], capture_output=True, timeout=40).stdout
    assert b"Update file is verified." in page, page
    browser.get(APP + "/maintenance/updater.html")
    widths = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            w = browser.execute_script("const b = document.querySelector('.bar > div'); return b ? b.style.width : '';")
        except Exception:
            break
        widths.append(w)
        if w == "100%":
            break
        time.sleep(0.2)
    assert "100%" in widths, (widths[-5:], browser.get_log("browser"))
    assert "restarting" in browser.find_element("css selector", ".msg").text
    shot(browser, shots, "update_done")
    assert app.proc.wait(timeout=60) == 2
    app.proc = None
