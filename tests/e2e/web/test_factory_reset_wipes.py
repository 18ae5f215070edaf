"""The factory reset of the appliance binary, posted with curl from the
peer namespace as its page sends it, after an imported PKCS#12 pair and a
CA certificate were installed through their pages: the reset removes
every key and certificate, and the next start makes a new device pair
with a new serial, which HTTPS then presents instead of the imported one."""

import os
import subprocess
import time
import urllib.parse

from conftest import curl
from page_form import filled, page_fields

BASE = "http://198.18.0.2"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ROMFS = os.path.join(SOURCE, "romfs")


def ossl(cwd, *args):
    p = subprocess.run(["openssl"] + list(args), cwd=str(cwd), capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode(errors="replace")


def fingerprint(cwd):
    """The SHA-256 fingerprint of the certificate HTTPS presents."""
    p = subprocess.run(["openssl", "s_client", "-connect", "198.18.0.2:443"],
                       input=b"", capture_output=True, timeout=60)
    (cwd / "seen.pem").write_bytes(p.stdout)
    return ossl(cwd, "x509", "-noout", "-fingerprint", "-sha256", "-in", "seen.pem").strip()


def test_FactoryResetWipes_keys_certificates_and_a_new_pair(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    device = fingerprint(tmp_path)
    device_serial = ossl(tmp_path, "x509", "-noout", "-serial", "-in", "seen.pem").strip()
    ossl(tmp_path, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
         "ca.pem", "-days", "30", "-subj", "/CN=Office CA", "-addext",
         "basicConstraints=critical,CA:TRUE")
    ossl(tmp_path, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "box.key", "-out",
         "box.csr", "-subj", "/CN=box.example")
    ossl(tmp_path, "x509", "-req", "-in", "box.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "30", "-out", "box.pem")
    ossl(tmp_path, "pkcs12", "-export", "-inkey", "box.key", "-in", "box.pem", "-certfile", "ca.pem",
         "-passout", "pass:s3cret", "-out", "box.p12")
    rc, body, _ = curl("-F", "file=@%s" % (tmp_path / "box.p12"), "-F", "password=s3cret",
                       BASE + "/security/certpstore.cgi")
    assert rc == 0 and b"box.example" in body, body[-2000:]
    rc, body, _ = curl("-F", "file=@%s" % (tmp_path / "ca.pem"), BASE + "/security/certcastore.cgi")
    assert rc == 0 and b"Office CA" in body, body[-2000:]
    imported = fingerprint(tmp_path)
    assert imported != device
    certs = app.path("/etc/certs")
    assert [f for f in os.listdir(certs) if f.endswith(".0")], os.listdir(certs)

    # The page says what goes; its form is posted as the browser sends it.
    rc, page, _ = curl(BASE + "/maintenance/reset.html")
    page = page.decode(errors="replace")
    assert "Keys and certificates are deleted as well" in page, page[-3000:]
    action, fields = page_fields(page, "/maintenance/reset.cgi")
    rc, body, _ = curl("--data-binary", urllib.parse.urlencode(filled(fields, {})), BASE + action)
    assert b"The device is restarting." in body, body[-2000:]
    assert app.proc.wait(timeout=60) == 0, app.output()[-3000:]
    app.proc = None
    app._log.close()
    left = sorted(os.listdir(certs))
    assert left in ([], ["802.1x"]), left
    assert not os.path.exists(app.path("/etc/params.dat"))

    # Started again by the system: a new pair, as at the first start. The
    # factory address is the automatic one: the harness's address is given
    # again so that the peer reaches it.
    with open(app.path("/etc/params.dat"), "w") as f:
        f.write("ip_addr = 198.18.0.2\nip_pfxlen = 24\n")
    app.start(kickoff=1)
    deadline = time.monotonic() + 300
    while not os.path.exists(os.path.join(certs, "cert_pkey.pem")):
        assert time.monotonic() < deadline, app.output()[-3000:]
        time.sleep(0.5)
    deadline = time.monotonic() + 60
    while True:
        try:
            now = fingerprint(tmp_path)
            break
        except AssertionError:
            assert time.monotonic() < deadline, app.output()[-3000:]
            time.sleep(0.5)
    assert now not in (device, imported), now
    assert "(4096 bit)" in ossl(tmp_path, "x509", "-noout", "-text", "-in", "seen.pem")
    # Same device, same subject: a serial of its own all the same.
    assert ossl(tmp_path, "x509", "-noout", "-serial", "-in", "seen.pem").strip() != device_serial
