"""A replacement unit's cold start (model 295) with an SD card that holds a
CA certificate of another key type or size: the card restore brings the CA
back, and the device still makes its own 4096-bit RSA pair, which openssl
s_client gets on the HTTPS port 443 and the USB server's TLS port 9443."""

import os
import subprocess
import tempfile
import time

import pytest

import conftest as cf


def make_ca(newkey):
    """A self-signed CA made by openssl req: (its PEM text, subject hash)."""
    with tempfile.TemporaryDirectory() as d:
        pem = os.path.join(d, "ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", *newkey, "-nodes",
                        "-keyout", os.path.join(d, "ca.key"), "-out", pem, "-days", "30",
                        "-subj", "/CN=Card CA"], check=True, capture_output=True)
        hashed = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", pem],
                                check=True, capture_output=True, text=True).stdout.strip()
        with open(pem) as f:
            return f.read(), hashed


def served(a, port):
    """The certificate the appliance presents on port, as PEM, and the
    s_client output."""
    r = a.ns.peer_run("sh", "-c", "openssl s_client -connect %s:%d </dev/null 2>&1" % (cf.APP_IP, port),
                      timeout=30)
    text = r.stdout
    begin = text.find("-----BEGIN CERTIFICATE-----")
    end = text.find("-----END CERTIFICATE-----")
    pem = text[begin:end + 25] + "\n" if begin >= 0 and end > begin else ""
    return pem, text


@pytest.mark.parametrize("newkey", [["ec", "-pkeyopt", "ec_paramgen_curve:P-256"], ["rsa:2048"]],
                         ids=["CardCaRestore_ec_p256", "CardCaRestore_rsa2048"])
def test_CardCaRestore_cold_start_makes_the_4096_bit_device_pair(appliance, newkey):
    ca, hashed = make_ca(newkey)
    a = appliance(start=False)
    with open(a.path("/sim/sd/card/%s.0" % hashed), "w") as f:
        f.write(ca)
    a.start(kickoff=0)
    a.wait_pair(cf.limit(60))
    assert a.read("/etc/certs/%s.0" % hashed) == ca
    own = a.read("/etc/certs/cert_srv.pem")
    bits = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", a.path("/etc/certs/cert_srv.pem")],
                          capture_output=True, text=True).stdout
    assert "Public-Key: (4096 bit)" in bits and "rsaEncryption" in bits, bits
    for port in (443, int(a.params().get("dsv_sslport", "9443"))):
        deadline = time.monotonic() + cf.limit(30)
        while True:
            pem, text = served(a, port)
            # The listeners take up the new pair with the next connection.
            if pem == own or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert pem == own, (port, text[-3000:])
        assert "Server public key is 4096 bit" in text, (port, text[-3000:])
