"""The certificate pages end to end: openssl makes the fixtures in the
peer namespace, curl generates, uploads and deletes through the appliance
binary, and openssl s_client sees the certificate HTTPS presents."""

import os
import re
import subprocess
import time

from conftest import curl

BASE = "http://198.18.0.2"
SBASE = "https://198.18.0.2"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
ROMFS = os.path.join(SOURCE, "romfs")
HOSTILE = '"><img src=x onerror=alert(1)>'


def ossl(cwd, *args):
    p = subprocess.run(["openssl"] + list(args), cwd=str(cwd),
                       capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode(errors="replace")


def make_ca(cwd, name, subj):
    ossl(cwd, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         name + ".key", "-out", name + ".pem", "-days", "30", "-utf8",
         "-subj", subj, "-addext", "basicConstraints=critical,CA:TRUE")
    return ossl(cwd, "x509", "-noout", "-hash", "-in", name + ".pem").strip()


def sign(cwd, csr, ca, out):
    ossl(cwd, "x509", "-req", "-in", csr, "-CA", ca + ".pem", "-CAkey",
         ca + ".key", "-CAcreateserial", "-days", "30", "-out", out)


def page(path, *args):
    rc, body, err = curl("-w", "\n%{http_code}", *args, path)
    assert rc == 0, err
    text = body.decode(errors="replace")
    text, _, code = text.rpartition("\n")
    return int(code), text


def presented(cwd):
    p = subprocess.run(["openssl", "s_client", "-connect", "198.18.0.2:443",
                        "-showcerts"], cwd=str(cwd), input=b"",
                       capture_output=True, timeout=60)
    return p.stdout.decode(errors="replace")


FIELDS = ["self_cn=box.example", "self_on=Test Org", "self_ln=Town",
          "self_ctry=DE", "self_syear=2024", "self_smon=01", "self_sday=01",
          "self_eyear=2034", "self_emon=12", "self_eday=31"]


def form(*fields):
    args = []
    for f in fields:
        args += ["--data-urlencode", f]
    return args


def wait_generated(show):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        code, text = page(BASE + show)
        if code == 200 and "The certificate is being generated." not in text:
            return text
        time.sleep(0.3)
    raise AssertionError("no certificate generated")


def test_generation_and_the_request_cycle(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    # A missing common name returns to the form.
    code, text = page(BASE + "/security/certgen.cgi", *form(*(FIELDS[1:] + ["sub_cert=1"])))
    assert "One ore more required fields" in text, text
    assert re.search(r"/security/sscert(_en)?\.html", text), text
    # A self-signed certificate with 3072 bits.
    code, text = page(BASE + "/security/certgen.cgi", *form(*(FIELDS + ["sub_cert=1", "RSAbits=3072"])))
    assert "Starting to generate a new certificate." in text, text
    code, again = page(BASE + "/security/certgen.cgi", *form(*(FIELDS + ["sub_cert=1"])))
    shown = wait_generated("/security/showcert.html")
    assert "box.example" in shown
    assert "(3072 bit)" in ossl(tmp_path, "x509", "-noout", "-text", "-in", app.path("/etc/certs/cert_srv.pem"))
    # A request, signed by a test CA and installed.
    code, text = page(BASE + "/security/certreq.cgi", *form(*(FIELDS + ["sub_req=1"])))
    assert "Starting to generate a new certificate." in text, text
    wait_generated("/security/showrequ.html")
    rc, req, _ = curl(BASE + "/bin/cert_req.pem")
    (tmp_path / "req.pem").write_bytes(req)
    assert "verify OK" in subprocess.run(["openssl", "req", "-verify", "-noout", "-in", "req.pem"],
                                         cwd=str(tmp_path), capture_output=True).stderr.decode() + \
        subprocess.run(["openssl", "req", "-verify", "-noout", "-in", "req.pem"],
                       cwd=str(tmp_path), capture_output=True).stdout.decode()
    make_ca(tmp_path, "ca", "/CN=Test CA/O=Test")
    sign(tmp_path, "req.pem", "ca", "issued.pem")
    code, text = page(BASE + "/security/certdstore.cgi", "-F", "file=@%s" % (tmp_path / "issued.pem"))
    assert code == 200 and "box.example" in text, text
    assert os.path.getsize(app.path("/etc/certs/cert_fsrv.pem")) > 0
    assert os.path.getsize(app.path("/etc/certs/cert_fpkey.pem")) > 0
    # HTTPS now presents the issued certificate.
    chain = presented(tmp_path)
    issued = open(tmp_path / "issued.pem").read().strip()
    assert issued.splitlines()[1] in chain, chain[:2000]
    # A certificate for another key is refused.
    make_ca(tmp_path, "other", "/CN=Other")
    code, text = page(BASE + "/security/certdstore.cgi", "-F", "file=@%s" % (tmp_path / "other.pem"))
    assert "The certificate could not be installed." in text, text
    assert not os.path.exists(app.path("/etc/certs/cert_rcert.pem"))
    # The issued pair serves HTTPS now: the self-signed pair is deleted over
    # HTTPS as well.
    code, _ = page(SBASE + "/security/certificate.html", "-d", "action=set&delCer=1")
    assert code == 200
    assert not os.path.exists(app.path("/etc/certs/cert_srv.pem"))
    assert not os.path.exists(app.path("/etc/certs/cert_pkey.pem"))


def test_uploads_lists_and_views(appliance, tmp_path):
    app = appliance(romfs=ROMFS)
    root = make_ca(tmp_path, "root", "/CN=Test Root/O=Test")
    ossl(tmp_path, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out",
         "inter.csr", "-subj", "/CN=Test Inter/O=Test")
    (tmp_path / "ca.ext").write_text("basicConstraints=critical,CA:TRUE\n")
    ossl(tmp_path, "x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key",
         "-CAcreateserial", "-days", "30", "-extfile", "ca.ext", "-out", "inter.pem")
    ossl(tmp_path, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out",
         "leaf.csr", "-subj", "/CN=leaf.example/O=Test")
    sign(tmp_path, "leaf.csr", "inter", "leaf.pem")
    (tmp_path / "chain.pem").write_text(open(tmp_path / "inter.pem").read() + open(tmp_path / "root.pem").read())
    for legacy, p12 in ((False, "modern.p12"), (True, "legacy.p12")):
        ossl(tmp_path, "pkcs12", "-export", *(["-legacy"] if legacy else []), "-inkey", "leaf.key",
             "-in", "leaf.pem", "-certfile", "chain.pem", "-passout", "pass:s3cret", "-out", p12)
        code, text = page(BASE + "/security/certpstore.cgi", "-F", "file=@%s" % (tmp_path / p12),
                          "-F", "password=s3cret")
        assert code == 200 and "leaf.example" in text, (p12, text[:3000])
    # The second certificate of the imported chain.
    code, text = page(BASE + "/security/showforg2.html")
    assert code == 200 and "Test Inter" in text, text
    # A wrong password leaves nothing behind.
    code, text = page(BASE + "/security/certpstore.cgi", "-F", "file=@%s" % (tmp_path / "modern.p12"),
                      "-F", "password=wrong")
    assert "The certificate could not be installed." in text, text
    assert not os.path.exists(app.path("/etc/certs/cert_fpkey.pem"))
    assert not os.path.exists(app.path("/etc/certs/cert_fsrv.pem"))
    # A chain of three in the imported file.
    (tmp_path / "three.pem").write_text(open(tmp_path / "leaf.pem").read() + open(tmp_path / "chain.pem").read())
    with open(app.path("/etc/certs/cert_fsrv.pem"), "w") as f:
        f.write(open(tmp_path / "three.pem").read())
    # CA certificates: the root and a hostile one.
    code, text = page(BASE + "/security/certcastore.cgi", "-F", "file=@%s" % (tmp_path / "root.pem"))
    assert code == 200 and root in text and "CA certificate" in text, text
    evil = make_ca(tmp_path, "evil", "/CN=" + HOSTILE + "/O=Test")
    code, text = page(BASE + "/security/certcastore.cgi", "-F", "file=@%s" % (tmp_path / "evil.pem"))
    assert code == 200 and HOSTILE not in text, text
    assert "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;" in text
    # The list: chain, CA rows, the 802.1X mark.
    code, text = page(BASE + "/security/certificate.html", "-d", "action=set&0EAP_1=%s&1EAP_1=1&0EAP_2=%s&1EAP_2=1"
                      % (root, evil))
    assert code == 200
    assert "CN=leaf.example&#10;O=Test" in text and "CN=Test Root&#10;O=Test" in text, text
    assert HOSTILE not in text
    assert os.readlink(app.path("/etc/certs/802.1x/%s.0" % root)) == "../%s.0" % root
    code, text = page(BASE + "/security/certificate.html", "-d", "action=set&0EAP_1=%s&0EAP_2=%s&1EAP_2=1"
                      % (root, evil))
    assert not os.path.lexists(app.path("/etc/certs/802.1x/%s.0" % root))
    # Hostile names touch nothing.
    before = sorted(os.listdir(app.path("/etc/certs")))
    for name in ("../params", "0A1B2C3D", "1234567"):
        page(BASE + "/security/certificate.html", "--data-urlencode", "0EAP_1=" + name, "-d",
             "1EAP_1=1&action=set", "--data-urlencode", "delete_ca=" + name)
        assert sorted(os.listdir(app.path("/etc/certs"))) == before
    assert os.path.exists(app.path("/etc/params.dat"))
    # The CA view.
    code, text = page(BASE + "/security/showca.html?name=%s&no=2&eap=1" % root)
    assert "EAP 802.1x certificate 2" in text, text
    for q in ("name=%s" % root, "name=../params&no=1", "no=1"):
        code, text = page(BASE + "/security/showca.html?" + q)
        assert "Unable to open certificate" in text, (q, text)
    # The authentication page lists the marked hostile CA escaped.
    code, text = page(BASE + "/security/authentication.html")
    assert code == 200 and HOSTILE not in text, text
    # A mail certificate, then the clean-up.
    code, text = page(BASE + "/security/showmime.html")
    assert code == 500
    code, text = page(BASE + "/security/certmstore.cgi", "-F", "file=@%s" % (tmp_path / "leaf.pem"))
    assert code == 200 and "leaf.example" in text, text
    code, text = page(BASE + "/info/cleancerts", "-d", "action=set")
    assert code == 200
    left = os.listdir(app.path("/etc/certs"))
    assert not [f for f in left if f.startswith("cert_")], left


def download(path):
    rc, data, err = curl("-D", "-", BASE + path)
    assert rc == 0, err
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), (path, head)
    return body


def test_every_download_row_serves_its_file(appliance, tmp_path):
    """Each download of the page table gives its own file's content, also
    the owner-only files a PKCS#12 import leaves, and never a private key."""
    app = appliance(romfs=ROMFS)
    # The request and the self-signed certificate, generated by the pages.
    code, text = page(BASE + "/security/certreq.cgi", *form(*(FIELDS + ["sub_req=1"])))
    assert "Starting to generate a new certificate." in text, text
    wait_generated("/security/showrequ.html")
    code, text = page(BASE + "/security/certgen.cgi", *form(*(FIELDS + ["sub_cert=1"])))
    assert "Starting to generate a new certificate." in text, text
    wait_generated("/security/showcert.html")
    # An imported certificate with its key.
    make_ca(tmp_path, "ca", "/CN=Test CA/O=Test")
    ossl(tmp_path, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out",
         "leaf.csr", "-subj", "/CN=leaf.example/O=Test")
    sign(tmp_path, "leaf.csr", "ca", "leaf.pem")
    ossl(tmp_path, "pkcs12", "-export", "-inkey", "leaf.key", "-in", "leaf.pem", "-certfile", "ca.pem",
         "-passout", "pass:s3cret", "-out", "leaf.p12")
    code, text = page(BASE + "/security/certpstore.cgi", "-F", "file=@%s" % (tmp_path / "leaf.p12"),
                      "-F", "password=s3cret")
    assert code == 200 and "leaf.example" in text, text[:3000]
    assert os.stat(app.path("/etc/certs/cert_fsrv.pem")).st_mode & 0o077 == 0

    def own(name):
        return lambda body: body == open(app.path(name), "rb").read()

    rows = [
        ("/bin/cert_req.pem", own("/etc/certs/cert_req.pem")),
        ("/bin/cert_self.pem", own("/etc/certs/cert_srv.pem")),
        ("/bin/cert_forg.pem", own("/etc/certs/cert_fsrv.pem")),
        ("/bin/workload.bmp", lambda body: body[:2] == b"BM" and len(body) > 1000),
        ("/bin/parameters", lambda body: b" ip_addr " in body),
        ("/txt/parameters.txt", lambda body: b" ip_addr " in body),
        ("/txt/hidden.txt", lambda body: b" (temporarily)\r\n" in body),
        ("/txt/sysmon.txt", lambda body: len(body) > 0),
        ("/bin/monilog", lambda body: len(body) > 0),
    ]
    for path, good in rows:
        body = download(path)
        assert b"Access denied" not in body, path
        assert b"PRIVATE KEY" not in body, path
        assert good(body), (path, body[:300])
    # The imported file is the certificate chain of the upload.
    forg = download("/bin/cert_forg.pem").decode()
    assert open(tmp_path / "leaf.pem").read().strip().splitlines()[1] in forg
