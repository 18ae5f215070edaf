"""The certificate form and the factory reset as a user drives them in
Chromium: bare alternative names typed into the self-signed certificate's
page reach the certificate, a name of another kind is refused on the page;
the reset page's button, confirmed, removes every key and certificate."""

import os

from conftest import APP
from test_flows import openssl_x509, path_of, shot, submit, type_into, until

SAN_REFUSED = "Alternative names: only IP addresses and DNS names, separated by commas."


def fill_subject(browser, san):
    for name, value in (("self_cn", "browser.example"), ("self_on", "Test Org"), ("self_ln", "Town"),
                        ("self_ctry", "DE"), ("self_san", san)):
        type_into(browser, name, value)


def test_SelfSignedAltNames_typed_in_the_browser(appliance_of, browser, shots):
    app = appliance_of(295)
    pem = app.path("/etc/certs/cert_srv.pem")
    browser.get(APP + "/security/sscert.html")
    fill_subject(browser, "email:admin@browser.example")
    submit(browser, lambda b: b.find_element("css selector", "button[name=sub_cert]"))
    assert browser.find_element("css selector", ".wait h1").text == SAN_REFUSED
    shot(browser, shots, "flow_sscert_san_refused")
    before = openssl_x509(pem, "-fingerprint")
    browser.get(APP + "/security/sscert.html")
    fill_subject(browser, "198.18.0.2, browser.example")
    submit(browser, lambda b: b.find_element("css selector", "button[name=sub_cert]"))
    assert browser.find_element("css selector", ".wait h1").text == "Starting to generate a new certificate."
    until(browser, lambda b: path_of(b).startswith("/security/showcert")
          and "browser.example" in b.find_element("css selector", "main").text, 120, "no new certificate shown")
    assert openssl_x509(pem, "-fingerprint") != before
    assert "IP Address:198.18.0.2, DNS:browser.example" in openssl_x509(pem, "-ext", "subjectAltName")


def test_FactoryResetWipes_from_its_page(appliance_of, browser, shots):
    """Last: the appliance ends after the reset."""
    app = appliance_of(295)
    certs = app.path("/etc/certs")
    assert os.path.exists(os.path.join(certs, "cert_pkey.pem"))
    browser.get(APP + "/maintenance/reset.html")
    assert "Keys and certificates are deleted as well" in browser.find_element("css selector", "main").text
    browser.find_element("css selector", "form[action='/maintenance/reset.cgi'] button[type=submit]").click()
    alert = until(browser, lambda b: b.switch_to.alert, what="no confirmation")
    alert.accept()
    until(browser, lambda b: b.find_elements("css selector", ".wait h1"), what="no waiting page")
    assert "The device is restarting." in browser.find_element("css selector", ".wait h1").text
    shot(browser, shots, "flow_reset_wait")
    assert app.proc.wait(timeout=60) == 0, app.output()[-3000:]
    app.proc = None
    app._log.close()
    assert [f for f in os.listdir(certs) if f != "802.1x"] == [], os.listdir(certs)
    assert not os.path.exists(app.path("/etc/params.dat"))
