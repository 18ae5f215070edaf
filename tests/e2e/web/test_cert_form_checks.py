"""The generation forms of the certificate pages, read from the appliance
and posted with curl from the peer namespace as the browser sends them:
only the key sizes the form offers are taken (a hostile size is refused
and leaves the pair HTTPS presents), bare addresses and names in
"Alternative names" reach the certificate as IP and DNS entries (openssl
s_client sees them), anything else is refused on the page, and a failed
generation is never shown as an issued certificate."""

import os
import subprocess
import time
import urllib.parse

from conftest import curl
from page_form import filled, page_fields

BASE = "http://198.18.0.2"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ROMFS = os.path.join(SOURCE, "romfs")
REFUSED = "The certificate has not been generated: Key size must be 2048, 3072 or 4096."
SAN_REFUSED = "Alternative names: only IP addresses and DNS names, separated by commas."
FAILED = "The certificate could not be generated. Nothing has been changed."
SUBJECT = {"self_cn": "box.example", "self_on": "Test Org", "self_ln": "Town", "self_ctry": "DE"}


def get(path):
    rc, body, err = curl(BASE + path)
    assert rc == 0, err
    return body.decode(errors="replace")


def post_form(page, values, button):
    """The form of page with values put in, posted to its action."""
    action, fields = page_fields(get(page))
    data = urllib.parse.urlencode(filled(fields, values, button))
    rc, body, err = curl("--data-binary", data, BASE + action)
    assert rc == 0, err
    return body.decode(errors="replace")


def presented(tmp_path):
    """The certificate HTTPS presents, as openssl's text."""
    p = subprocess.run(["openssl", "s_client", "-connect", "198.18.0.2:443"],
                       input=b"", capture_output=True, timeout=60)
    pem = p.stdout.decode(errors="replace")
    start = pem.index("-----BEGIN CERTIFICATE-----")
    end = pem.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")
    (tmp_path / "presented.pem").write_text(pem[start:end] + "\n")
    return subprocess.run(["openssl", "x509", "-noout", "-text", "-fingerprint", "-in",
                           str(tmp_path / "presented.pem")],
                          capture_output=True, timeout=30).stdout.decode(errors="replace")


def wait_generated(show="/security/showcert.html", limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        text = get(show)
        if "The certificate is being generated." not in text:
            return text
        time.sleep(0.3)
    raise AssertionError("no certificate generated")


def test_CertKeySizeChecked_hostile_sizes_refused_pair_kept(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    before = presented(tmp_path)
    for page, button in (("/security/sscert.html", ("sub_cert", "1")),
                         ("/security/rqcert.html", ("sub_req", "1"))):
        for bits in ("99999999", "16384", "1024", "-1", "2048x"):
            text = post_form(page, dict(SUBJECT, RSAbits=bits), button)
            assert REFUSED in text, (bits, text[-2000:])
            assert "being generated" not in text
    assert presented(tmp_path) == before
    assert not os.path.exists(app.path("/etc/certs/cert_req.pem"))
    # Nothing was left running: an offered size is generated at once.
    text = post_form("/security/sscert.html", dict(SUBJECT, RSAbits="3072"), ("sub_cert", "1"))
    assert "Starting to generate a new certificate." in text, text[-2000:]
    shown = wait_generated()
    assert "box.example" in shown
    after = presented(tmp_path)
    assert "(3072 bit)" in after and after != before, after


def test_SelfSignedAltNames_bare_entries_prefixed_others_refused(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    text = post_form("/security/sscert.html",
                     dict(SUBJECT, self_san="198.18.0.2, box.example 2001:db8::2"), ("sub_cert", "1"))
    assert "Starting to generate a new certificate." in text, text[-2000:]
    shown = wait_generated()
    assert FAILED not in shown and "box.example" in shown
    cert = presented(tmp_path)
    assert "IP Address:198.18.0.2, DNS:box.example, IP Address:2001:DB8:0:0:0:0:0:2" in cert, cert
    # curl checks the name against the address it connected to.
    (tmp_path / "ca.pem").write_text(open(tmp_path / "presented.pem").read())
    rc, _, err = curl("--cacert", str(tmp_path / "ca.pem"), "-o", "/dev/null",
                      "https://198.18.0.2/index.html")
    assert rc == 0, err
    # Anything else is refused on the page and changes nothing.
    for san in ("email:admin@box.example", "URI:http://box.example/", "box example!", "198.18.0"):
        text = post_form("/security/sscert.html", dict(SUBJECT, self_san=san), ("sub_cert", "1"))
        assert SAN_REFUSED in text, (san, text[-2000:])
        assert presented(tmp_path) == cert
    # A generation that fails (its file cannot be replaced) is told, not
    # shown as the old certificate.
    os.rename(app.path("/etc/certs/cert_srv.pem"), app.path("/etc/certs/cert_srv.keep"))
    os.mkdir(app.path("/etc/certs/cert_srv.pem"))
    text = post_form("/security/sscert.html", dict(SUBJECT, self_san="198.18.0.2"), ("sub_cert", "1"))
    assert "Starting to generate a new certificate." in text, text[-2000:]
    shown = wait_generated()
    assert FAILED in shown, shown[-2000:]
    os.rmdir(app.path("/etc/certs/cert_srv.pem"))
    os.rename(app.path("/etc/certs/cert_srv.keep"), app.path("/etc/certs/cert_srv.pem"))
