"""Flows in Chromium: a settings form saved (and saved unchanged), a USB
port's tag, the workload page's polling and a session that ends while a
page polls, logins turned on through the web access page, a self-signed
certificate made from its page, the Wi-Fi scan on the Wi-Fi model, and
last, in its own appliance run, the restart page that returns once the
appliance is back.

Every wait is a bounded wait on a condition; the limits stretch in the
sanitizer builds (APPLIANCE_E2E_SLOWDOWN)."""

import json
import os
import re
import subprocess
import time

import pytest
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        WebDriverException)
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from conftest import APP, SOURCE, _web, enter_account, limit
from sim_supplicant import sent_commands

ACCOUNTS = {"sessKeys": "on", "admin_pwd": "secret-pass-1"}
TOKEN_LEFT = re.compile(r"\{[A-Za-z.\[#?~$_\-][^{}\s]{0,60}\}|M[Ll]\(")


_shared = {}


def shared_app(appliance_of, name, model=295, params=None):
    """One appliance run for the cases of one test while no other test has
    started its own."""
    a = _shared.get(name)
    if a is None or not a.alive():
        a = _shared[name] = appliance_of(model, params)
    return a


def until(browser, condition, seconds=20, what=""):
    """condition(browser) true within the (stretched) limit; its value."""
    return WebDriverWait(browser, limit(seconds), poll_frequency=0.1,
                         ignored_exceptions=(WebDriverException,)).until(condition, what)


def path_of(browser):
    return re.sub(r"^https?://[^/]+", "", browser.current_url)


def submit(browser, find_button):
    """Clicks the submit button find_button(browser) gives and waits for
    the answer page. A button found in a document that was replaced before
    the click is found again in the new one (Chromium refuses the click)."""
    for attempt in range(3):
        old = browser.find_element("tag name", "html")
        try:
            find_button(browser).click()
            break
        except StaleElementReferenceException:
            if attempt == 2:
                raise
    until(browser, EC.staleness_of(old), what="no new page")
    until(browser, lambda b: b.execute_script("return document.readyState") == "complete")


def save_button(browser, field_name):
    return browser.find_element(
        "xpath", "//form[.//*[@name='%s']]//button[@type='submit']" % field_name)


def notes(browser, kind):
    return [e.text for e in browser.find_elements("css selector", ".note." + kind)]


def severe(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


def log_in(browser, pwd="secret-pass-1"):
    browser.delete_all_cookies()
    browser.get(APP + "/index.html")
    assert enter_account(browser, "Admin")
    browser.find_element("name", "pwd").send_keys(pwd)
    submit(browser, lambda b: b.find_element("css selector", "button[type=submit]"))
    assert browser.get_cookie("SessKey")


def eth0_prefix(app):
    """The prefix length of the appliance's IPv4 address on eth0, as text."""
    out = subprocess.run(["ip", "-n", app.ns.app, "-o", "-4", "addr", "show", "dev", "eth0"],
                         capture_output=True, text=True).stdout
    m = re.search(r"inet [0-9.]+/([0-9]+)", out)
    return m.group(1) if m else None


def saved_params(app):
    with open(app.path("/etc/params.dat"), encoding="utf-8", errors="replace") as f:
        return dict((k.strip(), v.strip()) for k, _, v in (l.partition("=") for l in f) if _)


@pytest.mark.parametrize("page,field,value", [
    ("/device/description.html", "sys_name", "Lab-Server-7"),
    ("/device/description.html", "sys_descr", "Rack 4 <top> & \"left\""),
])
def test_saved_form_shows_the_change_and_the_new_value(appliance_of, browser, shots, page, field, value):
    app = shared_app(appliance_of, "forms")
    browser.get(APP + page)
    assert notes(browser, "info") == []
    f = browser.find_element("name", field)
    f.clear()
    f.send_keys(value)
    submit(browser, lambda b: save_button(b, field))
    assert "Parameters have been changed." in notes(browser, "info")
    assert browser.find_element("name", field).get_attribute("value") == value
    assert until(browser, lambda b: saved_params(app).get(field) == value, what="not stored")
    if field == "sys_name":
        assert browser.find_element("css selector", ".top .device").text == value
    shot(browser, shots, "flow_saved" + page)
    # Saved again unchanged: no message, the value stays.
    submit(browser, lambda b: save_button(b, field))
    assert notes(browser, "info") == []
    assert browser.find_element("name", field).get_attribute("value") == value


def test_ipv4_prefix_length_saved_and_read_back(appliance_of, browser, shots):
    app = shared_app(appliance_of, "forms")
    browser.get(APP + "/network/ipv4.html")
    f = browser.find_element("name", "ip_pfxlen")
    assert f.get_attribute("value") == "24"
    assert browser.find_elements("name", "ip_mask") == []
    f.clear()
    f.send_keys("16")
    submit(browser, lambda b: save_button(b, "ip_pfxlen"))
    assert until(browser, lambda b: saved_params(app).get("ip_pfxlen") == "16", what="not stored")
    # The new prefix takes effect with a restart: the appliance ends its run
    # a few seconds after the answer page. Read back once it runs again.
    assert until(browser, lambda b: not app.alive(), seconds=30, what="no restart")
    app.start()
    browser.get(APP + "/network/ipv4.html")
    assert browser.find_element("name", "ip_pfxlen").get_attribute("value") == "16"
    assert eth0_prefix(app) == "16"
    shot(browser, shots, "flow_ipv4_prefix")
    f = browser.find_element("name", "ip_pfxlen")
    f.clear()
    f.send_keys("24")
    submit(browser, lambda b: save_button(b, "ip_pfxlen"))
    assert until(browser, lambda b: saved_params(app).get("ip_pfxlen") == "24", what="not stored")
    assert until(browser, lambda b: not app.alive(), seconds=30, what="no restart")


def shot(browser, shots, name):
    path = os.path.join(shots, re.sub(r"[^A-Za-z0-9.]+", "_", name.strip("/")) + ".png")
    browser.save_screenshot(path)


def sim_usb(app, line):
    """One command to the simulated USB host, once the USB server has given
    it the port map."""
    deadline = time.monotonic() + limit(30)
    while True:
        answer = "err no control socket"
        if os.path.exists(app.path("/sim/usb/ctl")):
            ctl = _web.simctl.Ctl(app.path("/sim/usb/ctl"), 10)
            try:
                answer = ctl.command(line)
            finally:
                ctl.close()
        if answer.startswith("ok") or time.monotonic() > deadline or not (
                answer == "err no control socket" or answer.startswith("err no port mapping")):
            break
        time.sleep(0.1)
    assert answer.startswith("ok"), (line, answer)


def tile(browser, port):
    return browser.find_element("xpath", "//article[.//a[@href='/security/usbport%d.html']]" % port)


@pytest.mark.parametrize("port,device", [(1, False), (2, True)], ids=["empty port", "port with a device"])
def test_port_tag_saved_shows_on_the_port_and_start_pages(appliance_of, browser, shots, port, device):
    app = shared_app(appliance_of, "tags")
    if device:
        sim_usb(app, "plug id=t model=hid port=%d vid=0x1234 pid=0x5678 manufacturer=ACME product=Mouse "
                     "serial=S1" % port)
    tag = "Scanner <2> & co"
    browser.get(APP + "/security/usbport%d.html" % port)
    f = browser.find_element("name", "dsv_tag_%d" % port)
    f.clear()
    f.send_keys(tag)
    submit(browser, lambda b: save_button(b, "dsv_tag_%d" % port))
    assert "Parameters have been changed." in notes(browser, "info")
    assert browser.find_element("name", "dsv_tag_%d" % port).get_attribute("value") == tag
    browser.get(APP + "/start.html")
    if device:
        until(browser, lambda b: "Mouse" in tile(b, port).text or b.refresh(), what="device not listed")
    assert tag in tile(browser, port).text
    assert tag not in tile(browser, port + 1).text
    # A device that is only available offers no disconnect; a port in no
    # VLAN of its own shows none.
    assert tile(browser, port).find_elements("xpath", ".//button[@type='submit']") == []
    assert "VLAN" not in tile(browser, port).text and "\u2217" not in tile(browser, port).text
    shot(browser, shots, "flow_port_tag_%d" % port)


WLOAD_FIELDS = ["Idle0", "Idle1", "Mavail", "Mfree", "Tcpu", "Tbox", "Tbx2", "Tbx3", "Pg1", "Pg2", "Pg3", "Pg4",
                "CPUFRQ", "UsbInMax", "UsbOutMax", "Fan"]


def polls(browser, path):
    return browser.execute_script(
        "return performance.getEntriesByType('resource').filter(r => new URL(r.name).pathname === arguments[0])"
        ".map(r => r.responseStatus);", path)


def cells(browser):
    return browser.execute_script(
        "const o = {}; for (const c of document.querySelectorAll('[data-f]')) o[c.dataset.f] = c.textContent;"
        "return o;")


@pytest.mark.parametrize("suffix,fan", [
    ("", ("the fan is running", "the fan is not running")),
    ("_de", ("der Lüfter läuft", "der Lüfter läuft nicht")),
])
def test_workload_page_polls_and_fills_its_values(appliance_of, browser, shots, suffix, fan):
    shared_app(appliance_of, "workload")
    browser.get(APP + "/info/workload%s.html" % suffix)
    until(browser, lambda b: polls(b, "/info/wloadstate.html"), what="no poll")
    # The cells the page shows (a value the model lacks is left empty)
    # marked, then filled again by the next poll.
    first = cells(browser)
    assert set(first) == set(WLOAD_FIELDS)
    shown = {k for k, v in first.items() if v}
    assert {"Idle0", "Mavail", "Mfree", "Tcpu", "Fan"} <= shown, first
    browser.execute_script("for (const c of document.querySelectorAll('[data-f]')) if (c.textContent) c.textContent = '#';")
    until(browser, lambda b: len(polls(b, "/info/wloadstate.html")) >= 2, 30, "no second poll")
    until(browser, lambda b: "#" not in cells(b).values(), what="cells not filled: %s" % cells(browser))
    assert set(polls(browser, "/info/wloadstate.html")) == {200}
    now = cells(browser)
    for name in WLOAD_FIELDS[:-1]:
        assert re.fullmatch(r"-?\d+", now[name]) if name in shown else now[name] == "", (name, now)
    # The fan in the page's words, not the state text's.
    assert now["Fan"] in fan, now
    assert re.search(r"/bin/workload\.bmp\?t=\d+$", browser.find_element("css selector", "[data-wload] img")
                     .get_attribute("src"))
    assert severe(browser) == []
    shot(browser, shots, "flow_workload" + suffix)


@pytest.mark.parametrize("page", ["/info/workload.html", "/maintenance/updater.html"])
def test_session_ended_while_a_page_polls_shows_log_in_again(appliance_of, browser, page):
    shared_app(appliance_of, "sessions", 295, ACCOUNTS)
    log_in(browser)
    browser.get(APP + page)
    assert not browser.find_elements("id", "relogin")
    # The session ends on the device (logged out in another window); the
    # page's next poll gets the login page instead of its text.
    key = browser.get_cookie("SessKey")["value"]
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "10", "-b", "SessKey=" + key,
                    APP + "/exit.html"], check=True, timeout=20)
    note = until(browser, lambda b: b.find_element("id", "relogin"), 30, "no notice")
    assert "Your session has ended." in note.text
    link = note.find_element("tag name", "a")
    assert link.get_attribute("href") == APP + "/index.html"
    link.click()
    until(browser, lambda b: path_of(b).startswith("/index"), what="not the login page")
    assert browser.find_element("name", "pwd")


def switch_on(browser, key):
    """Clicks the "On" of a switch (the radio sits in its label)."""
    browser.find_element("xpath", "//input[@name='%s'][@value='on']/parent::label" % key).click()


def type_into(browser, name, text):
    f = browser.find_element("name", name)
    f.clear()
    f.send_keys(text)


def try_log_in(browser, name, pwd):
    """The login form with name and pwd; the session cookie (None when
    refused) and the error notes of the answer."""
    browser.delete_all_cookies()
    browser.get(APP + "/index.html")
    if not enter_account(browser, name):
        return None, ["not offered"]
    type_into(browser, "pwd", pwd)
    submit(browser, lambda b: b.find_element("css selector", "button[type=submit]"))
    cookie = browser.get_cookie("SessKey")
    return (cookie["value"] if cookie else None), notes(browser, "err")


def log_out(browser):
    """The exit page, which shows the login form; then the start page asks
    for the login."""
    browser.get(APP + "/exit.html")
    assert browser.find_element("name", "pwd")
    browser.get(APP + "/start.html")
    until(browser, lambda b: path_of(b).startswith("/index"), what="still logged in")


WRONG_PASSWORD = "The password is incorrect. Check your user name, then type your password again."


def test_logins_turned_on_through_the_web_access_page_take_the_new_passwords(appliance_of, browser, shots):
    app = appliance_of(295)
    browser.delete_all_cookies()
    browser.get(APP + "/security/http.html")
    # In the page's order: the switch, then the accounts; the user's
    # password is left as it is (never set).
    switch_on(browser, "sessKeys")
    type_into(browser, "admin_pwd", "first-pass-1")
    type_into(browser, "usbMg_pwd", "second-pass-2")
    submit(browser, lambda b: save_button(b, "sessKeys"))
    assert "Parameters have been changed." in notes(browser, "info")
    assert notes(browser, "err") == []
    assert until(browser, lambda b: saved_params(app).get("sessKeys") == "on", what="logins not stored")
    shot(browser, shots, "flow_logins_on")
    log_out(browser)
    for name, pwd in (("Admin", "first-pass-1"), ("USB Manager", "second-pass-2")):
        key, errors = try_log_in(browser, name, pwd)
        assert key and errors == [], (name, errors)
        assert path_of(browser).startswith("/start"), name
        log_out(browser)
    # The empty password opens no account, set or never set; an account
    # never given a password is not offered at all.
    for name, said in (("Admin", WRONG_PASSWORD), ("USB Manager", WRONG_PASSWORD), ("User", "not offered")):
        key, errors = try_log_in(browser, name, "")
        assert key is None, name
        assert errors == [said], (name, errors)


def test_logins_stay_off_while_the_administrator_password_is_empty(appliance_of, browser):
    app = appliance_of(295)
    browser.delete_all_cookies()
    browser.get(APP + "/security/http.html")
    switch_on(browser, "sessKeys")
    type_into(browser, "usbMg_pwd", "second-pass-2")
    submit(browser, lambda b: save_button(b, "sessKeys"))
    assert notes(browser, "err") == ["Login cannot be turned on while the administrator password is empty."]
    # The other fields are saved.
    assert "Parameters have been changed." in notes(browser, "info")
    assert browser.find_element("xpath", "//input[@name='sessKeys'][@value='off']").is_selected()
    params = saved_params(app)
    assert params.get("sessKeys", "off") == "off" and params.get("usbMg_pwd") == "second-pass-2", params
    browser.get(APP + "/start.html")
    assert path_of(browser).startswith("/start")


def openssl_x509(path, *args):
    return subprocess.run(["openssl", "x509", "-noout", "-in", path] + list(args), capture_output=True,
                          text=True, check=True, timeout=30).stdout


def test_self_signed_certificate_made_from_its_page(appliance_of, browser, shots):
    app = appliance_of(295)
    browser.get(APP + "/security/sscert.html")
    days = {time.strftime("%b %e %Y", time.gmtime())}
    # The required fields, in the page's order.
    for name, value in (("self_cn", "browser.example"), ("self_on", "Test Org"), ("self_ln", "Town"),
                        ("self_ctry", "DE")):
        type_into(browser, name, value)
    submit(browser, lambda b: b.find_element("css selector", "button[name=sub_cert]"))
    assert browser.find_element("css selector", ".wait h1").text == "Starting to generate a new certificate."
    until(browser, lambda b: path_of(b).startswith("/security/showcert")
          and "browser.example" in b.find_element("css selector", "main").text, 120, "no new certificate shown")
    days.add(time.strftime("%b %e %Y", time.gmtime()))
    shot(browser, shots, "flow_sscert")
    pem = app.path("/etc/certs/cert_srv.pem")
    assert "CN = browser.example" in openssl_x509(pem, "-subject")
    # Valid from today for two years.
    dates = dict(l.split("=", 1) for l in openssl_x509(pem, "-dates").split("\n") if "=" in l)
    start = time.strptime(dates["notBefore"], "%b %d %H:%M:%S %Y GMT")
    end = time.strptime(dates["notAfter"], "%b %d %H:%M:%S %Y GMT")
    assert time.strftime("%b %e %Y", start) in days, dates
    assert (end.tm_year - start.tm_year, end.tm_mon) == (2, start.tm_mon), dates


# The simulated supplicant's scan: three networks; what a row's transfer
# puts into the form (name, encryption).
NETWORKS = [
    ("02:00:00:00:00:11", "office-net", "[WPA2-PSK-CCMP][ESS]", 2437, -48, "AES2"),
    ("02:00:00:00:00:12", " lab <5G> & \"x\" ", "[WPA-PSK-CCMP+TKIP][ESS]", 5500, -70, "AESTKIP"),
    ("02:00:00:00:00:13", "old-cafe", "[WEP][ESS]", 2412, -85, "WepOpen"),
]


def site_text(networks):
    out = "STATUS wpa_state=SCANNING\nSTATUS-VERBOSE wpa_state=SCANNING\n"
    for bssid, ssid, flags, freq, level, _ in networks:
        for k, v in (("bssid", bssid), ("freq", freq), ("level", level), ("flags", flags), ("ssid", ssid)):
            out += "BSS %s %s=%s\n" % (bssid, k, v)
    return out


def ip(*args):
    subprocess.run(("ip",) + args, check=True, capture_output=True, timeout=20)


@pytest.fixture
def wlan(namespaces):
    """A veth named wlan0 in the appliance namespace with the peer's
    address on its other end (taken off the Ethernet pair's end for the
    test); the Ethernet pair as it was afterwards."""
    end = "wp%d" % (os.getpid() % 100000)
    ip("-n", namespaces.app, "link", "add", "wlan0", "type", "veth", "peer", "name", end, "netns", namespaces.peer)
    ip("-n", namespaces.peer, "-4", "addr", "flush", "dev", namespaces.veth)
    ip("-n", namespaces.peer, "addr", "add", "198.18.0.1/24", "dev", end)
    ip("-n", namespaces.peer, "link", "set", end, "up")
    ip("-n", namespaces.app, "link", "set", "wlan0", "up")
    yield
    subprocess.run(["ip", "-n", namespaces.app, "link", "del", "wlan0"], capture_output=True, timeout=20)
    ip("-n", namespaces.peer, "addr", "add", "198.18.0.1/24", "dev", namespaces.veth)


def reachable(browser):
    try:
        browser.get(APP + "/contact.html")
    except WebDriverException:
        return False
    return bool(browser.find_elements("css selector", "nav.side"))


def open_clean(browser, shots, path, name):
    browser.get_log("browser")
    browser.get(APP + path)
    nav = browser.execute_script(
        "const n = performance.getEntriesByType('navigation')[0]; return n ? n.responseStatus : 0;")
    res = browser.execute_script(
        "return performance.getEntriesByType('resource').map(r => [r.name, r.responseStatus]);")
    assert nav == 200, path
    assert severe(browser) == [], path
    assert [r for r in res if not (200 <= r[1] < 400)] == [], path
    text = browser.execute_script("""
        let t = document.body.innerText;
        for (const el of document.querySelectorAll('*')) for (const a of el.attributes) t += '\\n' + a.value;
        return t;""")
    assert TOKEN_LEFT.findall(text) == [], path
    shot(browser, shots, name)


def test_wifi_scan_rows_and_transfer_into_the_form(appliance_of, browser, shots, wlan):
    app = appliance_of(306, {"wifi": "on", "wifi_mode": "infra", "wifi_name": "first-net",
                             "wifi_encrypt": "AES2", "wifi_psk": "passphrase-of-first"})
    os.makedirs(app.path("/sim/wifi"), exist_ok=True)
    with open(app.path("/sim/wifi/site"), "w") as f:
        f.write(site_text(NETWORKS))
    # The Wi-Fi set-up has run (the WiFi task listens to the supplicant's
    # events), and the pages answer on wlan0's address.
    until(browser, lambda b: "AP_SCAN 1" in sent_commands(app), 60, "no Wi-Fi set-up")
    until(browser, reachable, 60, "no answer through wlan0")
    for path in ("/network/wlan.html", "/start.html", "/info/index.html"):
        open_clean(browser, shots, path, "306" + path)
    browser.find_element("css selector", "[data-fill='/info/wlan']").click()
    until(browser, lambda b: b.find_element("id", "box").get_attribute("aria-busy") is None
          and b.find_element("id", "box").text.strip(), what="Wi-Fi fragment not loaded")
    assert severe(browser) == []

    browser.get(APP + "/network/wlan.html")
    assert browser.find_element("name", "wifi_name").get_attribute("value") == "first-net"
    browser.find_element("css selector", "[data-scan]").click()
    until(browser, lambda b: len(b.find_elements("css selector", "#wifis tr")) == len(NETWORKS), 45,
          "no scan rows: %s %s" % (browser.find_element("id", "wifistate").text, sent_commands(app)))
    browser.execute_script("document.getElementById('wifis').scrollIntoView({block: 'center'});")
    shot(browser, shots, "306_wifi_scan")
    for n, (bssid, ssid, flags, freq, level, encrypt) in enumerate(NETWORKS, 1):
        assert browser.find_element("id", "WN%d" % n).text == ssid.strip()
        assert browser.find_element("id", "WE%d" % n).text == flags
        assert browser.find_element("id", "WB%d" % n).text == ("2.4GHz" if freq < 4700 else "5GHz")
    for n, (bssid, ssid, flags, freq, level, encrypt) in reversed(list(enumerate(NETWORKS, 1))):
        browser.find_element("css selector", "#wifis a[href='javascript:trans(%d)']" % n).click()
        assert browser.find_element("name", "wifi_name").get_attribute("value") == ssid, n
        assert browser.find_element("name", "wifi_encrypt").get_attribute("value") == encrypt, n
        assert browser.find_element("name", "wifi_mode").get_attribute("value") == "infra", n
    assert severe(browser) == []
    try:
        browser.switch_to.alert.dismiss()
        opened = True
    except NoAlertPresentException:
        opened = False
    assert not opened


def test_restart_page_counts_down_and_returns_after_the_restart(appliance_of, browser, shots):
    """Last: the appliance ends for the restart and is started again on
    the same root, as a boot would; here only once the page's countdown
    has run out, so the page has to wait for the device."""
    app = appliance_of(295, {"sys_name": "Before-Restart"})
    browser.get(APP + "/maintenance/restart.html")
    browser.find_element("css selector", "form[action='/maintenance/restart.cgi'] button[type=submit]").click()
    alert = until(browser, lambda b: b.switch_to.alert, what="no confirmation")
    assert "Restart the device now?" in alert.text
    alert.accept()
    until(browser, lambda b: b.find_elements("css selector", "[data-howlong]"), what="no waiting page")
    assert "The device is restarting." in browser.find_element("css selector", ".wait h1").text
    # Without scripts the refresh element would open the start page.
    assert re.search(r'http-equiv="refresh" content="10; url=http://198\.18\.0\.2/start(_en)?\.html"',
                     browser.find_element("css selector", "noscript[data-refresh]").get_attribute("textContent"))
    left = lambda b: int(b.find_element("css selector", ".wait .left").text)
    first = left(browser)
    assert first > 0
    until(browser, lambda b: left(b) < first, 5, "no countdown")
    shot(browser, shots, "flow_restart_wait")
    assert app.proc.wait(timeout=limit(60)) == 0, app.output()[-3000:]
    app._log.close()
    until(browser, lambda b: left(b) == 0, 30, "the countdown does not end")
    browser.get_log("browser")
    app.start(timeout=limit(60))
    until(browser, lambda b: path_of(b).startswith("/start") and b.find_elements("css selector", ".tiles"),
          60, "not back on the start page: %s" % path_of(browser))
    assert "Before-Restart" in browser.find_element("css selector", ".top .device").text
    # What failed were the tries while the device was away: refused,
    # unreachable once its address was gone (no neighbour answers), or,
    # while the link was down with it, "disconnected".
    away = ("ERR_CONNECTION_REFUSED", "ERR_ADDRESS_UNREACHABLE", "ERR_INTERNET_DISCONNECTED",
            "ERR_NETWORK_CHANGED")
    assert [e for e in severe(browser) if not any(w in e["message"] for w in away)] == []
    shot(browser, shots, "flow_restart_back")
