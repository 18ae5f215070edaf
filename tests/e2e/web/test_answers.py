"""What the pages answer where there is nothing to show, with curl against
the appliance binary and the build's pages: a page the model does not have
is not found, a download of a file that is not there is not found, and
deleting the self-signed certificate the connection is served with says
why it was kept. Also the login form's account list."""

import os
import re
import subprocess

import pytest

from conftest import curl

BASE = "http://198.18.0.2"
SBASE = "https://198.18.0.2"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ROMFS = os.environ.get("BUILD_ROMFS") or os.path.join(SOURCE, "romfs")
IN_USE = ("The self-signed certificate is in use by this connection and has not been "
          "deleted.")


def page(url, *args):
    """(status code, body text) of one request."""
    rc, body, err = curl("-w", "\n%{http_code}", *args, url)
    assert rc == 0, err
    text, _, code = body.decode(errors="replace").rpartition("\n")
    return int(code), text


# (model, path, status): the pages of a feature or a parameter the model
# lacks, and the same pages where it has them.
MODEL_PAGES = {
    306: [("/device/monitor.html", 404), ("/network/servers.html", 404),
          ("/network/wlan.html", 200), ("/device/relay.html", 404)],
    295: [("/device/monitor.html", 200), ("/network/servers.html", 200),
          ("/network/wlan.html", 404), ("/network/wifis.html", 404), ("/info/wlan", 404)],
    283: [("/network/ipvlan.html", 404), ("/network/email.html", 404),
          ("/device/notify.html", 404), ("/network/wlan.html", 200)],
}


@pytest.mark.parametrize("model", sorted(MODEL_PAGES))
def test_AbsentModelPage404_by_model(appliance, model):
    appliance(model=model, romfs=ROMFS)
    for path, status in MODEL_PAGES[model]:
        code, text = page(BASE + path)
        assert code == status, (model, path, code, text[:300])
        # A form posted to it changes nothing and finds nothing either.
        if status == 404:
            code, _ = page(BASE + path, "-d", "action=set&monitoring=on")
            assert code == 404, (model, path)
    # Every page the site map offers is there.
    _, sitemap = page(BASE + "/sitemap.html")
    for path in sorted(set(re.findall(r'href="(/[^"]+\.html)"', sitemap))):
        if "{" in path:
            continue
        code, _ = page(BASE + path)
        assert code == 200, (model, path, code)


def test_MissingDownload404_certificates_and_request(appliance):
    app = appliance(romfs=ROMFS)
    # A fresh box has its own pair, but no request and no imported pair.
    for path, status in (("/bin/cert_self.pem", 200), ("/bin/cert_req.pem", 404),
                         ("/bin/cert_forg.pem", 404)):
        code, text = page(BASE + path)
        assert code == status, (path, code, text[:300])
        assert "Access denied" not in text
    # An empty file is no download either.
    open(app.path("/etc/certs/cert_req.pem"), "w").close()
    code, _ = page(BASE + "/bin/cert_req.pem")
    assert code == 404


def ossl(cwd, *args):
    p = subprocess.run(["openssl"] + list(args), cwd=str(cwd), capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode(errors="replace")


def test_DeleteSelfSignedExplains_kept_while_it_serves(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    own = app.path("/etc/certs/cert_srv.pem")
    # Over HTTPS served by the self-signed pair: kept, and the page says why.
    code, text = page(SBASE + "/security/certificate.html", "-d", "action=set&delCer=1")
    assert code == 200, text[:500]
    assert IN_USE in text, text[-3000:]
    assert os.path.exists(own) and os.path.exists(app.path("/etc/certs/cert_pkey.pem"))
    # An imported pair serves HTTPS: the self-signed one goes, over HTTPS too.
    ossl(tmp_path, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "30", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE")
    ossl(tmp_path, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
         "-subj", "/CN=leaf.example")
    ossl(tmp_path, "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-days", "30", "-out", "leaf.pem")
    ossl(tmp_path, "pkcs12", "-export", "-inkey", "leaf.key", "-in", "leaf.pem", "-passout", "pass:s3cret",
         "-out", "leaf.p12")
    code, text = page(BASE + "/security/certpstore.cgi", "-F", "file=@%s" % (tmp_path / "leaf.p12"),
                      "-F", "password=s3cret")
    assert code == 200 and "leaf.example" in text, text[:2000]
    code, text = page(SBASE + "/security/certificate.html", "-d", "action=set&delCer=1")
    assert code == 200 and IN_USE not in text, text[-3000:]
    assert not os.path.exists(own)
    assert not os.path.exists(app.path("/etc/certs/cert_pkey.pem"))
    # The CA that signed it, installed: a root certificate says so.
    code, text = page(BASE + "/security/certcastore.cgi", "-F", "file=@%s" % (tmp_path / "ca.pem"))
    assert code == 200
    root = re.search(r"Root certificate</th><td>([^<]*)<", text)
    assert root and root.group(1) == "yes", text[-3000:]


ADMIN_PWD = "secret-admin-1"


def offered(text):
    """The account names the login form offers as a choice; None when it
    asks for the name."""
    form = re.search(r'<select id="f_name" name="name"[^>]*>(.*?)</select>', text, re.S)
    if not form:
        assert re.search(r'<input id="f_name" name="name"', text), text[-3000:]
        return None
    return re.findall(r'<option value="([^"]*)"', form.group(1))


# (extra parameters, accounts offered): only accounts with a password.
USER_LISTS = [
    ({}, ["Admin"]),
    ({"usbMg_pwd": "secret-usbmgr-1", "any_pwd": "secret-user-1", "any_name": "Guest & Co"},
     ["Admin", "USB Manager", "Guest &amp; Co"]),
    ({"sessKeyUList": "off", "any_pwd": "secret-user-1"}, None),
]


@pytest.mark.parametrize("extra,accounts", USER_LISTS)
def test_LoginUserList_offers_accounts_with_a_password(appliance, extra, accounts):
    params = {"sessKeys": "on", "admin_pwd": ADMIN_PWD}
    params.update(extra)
    appliance(params=params, romfs=ROMFS)
    code, text = page(BASE + "/index.html")
    assert code == 200
    assert offered(text) == accounts
    # A wrong password shows the form again with the account chosen.
    code, text = page(BASE + "/index.html", "-H", "Origin: " + BASE, "-d",
                      "action=set&name=Admin&pwd=wrong")
    assert "The password is incorrect." in text
    if accounts:
        assert re.search(r'<option value="Admin" selected>', text), text[-3000:]
    # The chosen account logs in as before.
    rc, _, err = curl("-v", "-H", "Origin: " + BASE, "-d", "action=set&name=Admin&pwd=" + ADMIN_PWD,
                      BASE + "/index.html")
    assert "set-cookie: sesskey=" in err.lower(), err[-2000:]


def test_UpdateTooLargeSaid_not_called_corrupted(appliance, tmp_path):
    appliance(romfs=ROMFS)
    big = tmp_path / "firmware.bin"
    with open(big, "wb") as f:
        f.truncate(10240000 + 4096)
    code, text = page(BASE + "/maintenance/updatecheck.html", "-F", "file=@%s" % big)
    assert code == 200
    assert "The update file is too large: at most 10 MB can be uploaded." in text, text[-2000:]
    assert "wrong or corrupted" not in text
    # A small file that is no update is still called so.
    small = tmp_path / "small.bin"
    small.write_bytes(b"\0" * 4096)
    code, text = page(BASE + "/maintenance/updatecheck.html", "-F", "file=@%s" % small)
    assert "wrong or corrupted" in text, text[-2000:]


def catalogue(lang):
    path = os.path.join(SOURCE, "romfs", "locale", lang + ".po")
    if lang == "en" or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return dict(re.findall(r'^msgid "(.+)"\nmsgstr "(.+)"$', f.read(), re.M))


# (page, field, value typed, the field's label, the refusal's format with
# its numbers): the page's own form posted with one value changed.
REFUSALS = [
    ("/security/http", "any_pwd", "abc\0defghij", "User password",
     "Not saved: %s holds a control character or text that is not UTF-8.", ()),
    ("/device/port", "dsv_heartbeat", "99999", "Keep-alive interval (seconds)",
     "Not saved: %s needs a number from %d to %d.", (0, 1800)),
    ("/security/port_access", "ip_filter_3", "198.18.0.0/40", "Address or network",
     "Not saved: %s is not a valid address.", ()),
]


def test_RefusalNamesField_posted_forms_in_three_languages(appliance):
    import sys
    sys.path.insert(0, os.path.dirname(__file__))
    from page_form import filled, page_fields
    import urllib.parse
    appliance(romfs=ROMFS)
    for lang in ("en", "de", "jp"):
        words = catalogue(lang)
        for path, field, value, label, fmt, numbers in REFUSALS:
            url = "%s%s_%s.html" % (BASE, path, lang)
            code, text = page(url)
            assert code == 200, url
            # The form that holds the field.
            forms = [f for f in re.findall(r"<form .*?</form>", text, re.S) if 'name="%s"' % field in f]
            assert forms, (url, re.findall(r"<h1>.*?</h1>|<form[^>]*>", text), text[:200])
            form = forms[0]
            action, fields = page_fields(form)
            data = urllib.parse.urlencode(filled(fields, {field: value}))
            code, text = page(url, "-H", "Origin: " + BASE, "--data-binary", data)
            name = words.get(label, label)
            if field == "ip_filter_3":
                name += " (3)"
            wanted = words.get(fmt, fmt) % ((name,) + numbers)
            assert wanted in text, (lang, path, wanted, re.findall(r'class="note err"[^>]*>(.*?)</div>', text))
            assert field not in re.findall(r'class="note err"[^>]*>(.*?)</div>', text, re.S)[0], (lang, path)


def test_AddressSetByTranslated_on_the_ipv4_page(appliance):
    appliance(params={"ip_setby": "pfile"}, romfs=ROMFS)
    for lang in ("en", "de", "jp"):
        words = catalogue(lang)
        _, text = page("%s/network/ipv4_%s.html" % (BASE, lang))
        shown = re.search(r"<th>%s</th><td>([^<]*)</td>" % re.escape(words.get("Address set by", "Address set by")),
                          text)
        assert shown and shown.group(1) == words.get("Parameter file", "Parameter file"), (lang, shown)
