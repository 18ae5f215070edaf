"""The product's settings and information pages end to end: the appliance
binary (model 295) in the appliance namespace, curl in the peer namespace
over HTTP and HTTPS. The pages are fixture templates that print the page
variables one per line ("name=value"), so the checks see exactly what the
handlers set."""

import calendar
import os
import re
import shutil
import time

from appliance import FIXTURE_ROMFS
from conftest import curl

HTTP = "http://198.18.0.2"
HTTPS = "https://198.18.0.2"
ORIGIN = ["-H", "Origin: http://198.18.0.2"]
ADMIN_PWD = "secret-admin-1"
USER_PWD = "secret-user-1"

# Fixture pages: each prints the variables its handler sets.
PAGES = {
    "security/details.html":
        "SSLEAY_VERSION={SSLEAY_VERSION}\nCipherInfo={CipherInfo}\n"
        "EncLevel={EncLevel}\nCiphers#={#Ciphers}\nDsvSSL={DsvSSL}\n"
        "{[Ciphers]pair={Ciphers_}\n}",
    "security/ssl.html": "CipherInfo={CipherInfo}\nEncLevel={EncLevel}\n",
    "security/http.html":
        "AnyOpenSess={AnyOpenSess}\nAdmOpenSess={AdmOpenSess}\n"
        "UsedSess={UsedSess}\nAvailSess={AvailSess}\n",
    "device/notify.html":
        "TrapsOut_1={TrapsOut_1}\nTrapsOut_2={TrapsOut_2}\n"
        "NotieSOk_1={NotieSOk_1}\nMailSub={MailSub}\n",
    "device/time.html": "TimeSetBy={TimeSetBy}\nNow={Now}\n",
    "network/email.html": "emails_in={emails_in}\nemails_next={emails_next}\n",
    "network/bonjour.html": "bonjour_current={bonjour_current}\n",
    "network/ipvlan.html": "{[A6lsta_]addr={A6lstA_}/{A6lstP_}\n}",
    "network/servers.html":
        "WebDavState={WebDavState}\nSysLogNgMsgs={SysLogNgMsgs}\n",
    "info/index.html":
        "Alivetime={Alivetime}\nKickoffs={Kickoffs}\nboxit={?boxit}\n"
        "UsbDeviceInfoPath={UsbDeviceInfoPath}\n",
}


def romfs(tmp_path):
    root = str(tmp_path / "romfs")
    shutil.copytree(FIXTURE_ROMFS, root)
    for rel, text in PAGES.items():
        path = os.path.join(root, "templates", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return root


def fetch(url, *args):
    """(status line, body text) of one curl request."""
    rc, body, err = curl("-v", *args, url)
    assert rc == 0, err
    status = ""
    for line in err.splitlines():
        if line.startswith("< HTTP/"):
            status = line[2:].strip()
    return status, body.decode(errors="replace")


def values(text):
    """The "name=value" lines of a fixture page; "pair" lines as a list."""
    out = {"pair": []}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            if k == "pair":
                out["pair"].append(v)
            else:
                out[k] = v
    return out


def test_tls_details_come_from_the_requests_own_session(appliance, tmp_path):
    appliance(romfs=romfs(tmp_path))
    status, text = fetch(HTTPS + "/security/details.html",
                         "--tlsv1.2", "--tls-max", "1.2")
    assert status.startswith("HTTP/1.1 200"), status
    v = values(text)
    pairs = int(v["Ciphers#"])
    assert pairs >= 1 and len(v["pair"]) == pairs, text
    cells = re.findall(r"<td>(TLSv1(?:\.[0-3])?|SSLv3)\+([A-Z0-9_-]+)</td>",
                       "".join(v["pair"]))
    assert len(cells) in (2 * pairs - 1, 2 * pairs), text
    # The negotiated cipher (TLS 1.2 here) is one of the connection's list.
    assert v["CipherInfo"].split()[0] in [c[1] for c in cells], text
    assert "TLSv1.2" in v["CipherInfo"], text
    assert re.match(r"\d+\.\d+\.\d+\S*,", v["SSLEAY_VERSION"]), text
    assert v["EncLevel"] == "Any"
    # The overview page shows the cipher, not the list.
    _, text = fetch(HTTPS + "/security/ssl.html")
    assert "TLS" in values(text)["CipherInfo"], text
    # Over plain HTTP only the level and the TLS texts.
    status, text = fetch(HTTP + "/security/details.html")
    assert status.startswith("HTTP/1.1 200"), status
    v = values(text)
    assert v["CipherInfo"] == "" and v["SSLEAY_VERSION"] == "", text
    assert v["Ciphers#"] in ("", "0") and v["pair"] == [], text
    assert v["EncLevel"] == "Any"


def test_session_counts_after_logins(appliance, tmp_path):
    appliance(romfs=romfs(tmp_path),
              params={"sessKeys": "on", "admin_pwd": ADMIN_PWD,
                      "any_name": "user1", "any_pwd": USER_PWD})
    jars = [str(tmp_path / ("jar%d" % i)) for i in range(3)]
    for jar, name, pwd in ((jars[0], "Admin", ADMIN_PWD),
                           (jars[1], "Admin", ADMIN_PWD),
                           (jars[2], "user1", USER_PWD)):
        status, _ = fetch(HTTP + "/index.html", "-c", jar, "-d",
                          "action=set&name=%s&pwd=%s" % (name, pwd))
        assert status.startswith("HTTP/1.1 302"), status
    status, text = fetch(HTTPS + "/security/http.html", "-b", jars[0])
    assert status.startswith("HTTP/1.1 200"), status
    assert values(text) == {"pair": [], "AnyOpenSess": "1",
                            "AdmOpenSess": "2", "UsedSess": "3",
                            "AvailSess": "16"}, text


def test_time_sets_the_simulated_clock_only(appliance, tmp_path):
    # GMT: the chosen zone applies without NTP too.
    app = appliance(romfs=romfs(tmp_path), params={"ntp": "off", "ntp_tzone": "GMT"})
    before = time.time()
    record = app.path("/sim/clock")
    # A text that does not scan sets nothing.
    status, _ = fetch(HTTP + "/device/time.html", *ORIGIN,
                      "-d", "now=2025-07-01+12:00")
    assert status.startswith("HTTP/1.1 200"), status
    assert not os.path.exists(record) or open(record).read() == ""
    status, text = fetch(HTTP + "/device/time.html", *ORIGIN,
                         "-d", "now=2025-07-01+12:00:00")
    assert status.startswith("HTTP/1.1 200"), status
    lines = open(record).read().split("\n")
    assert lines[0].split()[:2] == ["1751371200", "0"], lines  # GMT
    v = values(text)
    assert v["TimeSetBy"] == "---"  # no time server, no RTC
    # The page reads the moved clock (within the second it was set in).
    shown = calendar.timegm(time.strptime(v["Now"], "%Y-%m-%d %H:%M:%S"))
    assert abs(shown - 1751371200) <= 5, text
    # The machine's clock did not move.
    assert abs(time.time() - before) < 120


def test_mail_pages(appliance, tmp_path):
    appliance(romfs=romfs(tmp_path))
    _, text = fetch(HTTP + "/device/notify.html")
    v = values(text)
    assert v["TrapsOut_1"] == "---" and v["TrapsOut_2"] == "---", text
    assert v["NotieSOk_1"] == "0"
    status, text = fetch(HTTP + "/network/email.html", *ORIGIN,
                         "-d", "checknow=1")
    assert status.startswith("HTTP/1.1 200"), status
    assert "wait 5: Check email now..." in text, text
    _, text = fetch(HTTP + "/network/email.html")
    assert values(text)["emails_in"] == "0", text
    # Model 295 has no relay: no such page.
    status, _ = fetch(HTTP + "/device/relay.html")
    assert status.startswith("HTTP/1.1 404"), status


def test_information_pages(appliance, tmp_path):
    appliance(romfs=romfs(tmp_path))
    _, text = fetch(HTTP + "/info/index.html")
    v = values(text)
    assert re.fullmatch(r" *\d+/\d\d/\d\d", v["Alivetime"]), text
    assert v["Kickoffs"] == "0" and v["boxit"] == ""
    _, text = fetch(HTTP + "/info/wload")
    assert values(text)["boxit"] == "/info/workload.html", text
    _, text = fetch(HTTP + "/info/filter")
    assert "<H1> IP Filter </H1>" in text
    assert "HTTP Port:80 is not blocked.<p>" in text
    # The default rule "::" installs nothing: shown as unused.
    assert re.search(r"<tr><td> 1 <td> &nbsp <td> :: <td> &nbsp </tr>",
                     text), text
    _, text = fetch(HTTPS + "/info/usb")
    row = re.search(r"<tr><th>pwr group</th>((?:<td>[A-Z]</td>)+)</tr>",
                    text)
    assert row, text
    assert re.search(r"<tr><th>attached</th>(<td>\d+</td>)+</tr>", text)
    # The USB server's own status body follows the table.
    assert text.index("</tbody></table>") < len(text) - 20
    _, text = fetch(HTTP + "/network/servers.html")
    assert values(text)["SysLogNgMsgs"] == "0", text


def test_ipvlan_page_lists_the_ipv6_addresses_with_ipv6_on(appliance,
                                                             tmp_path):
    appliance(romfs=romfs(tmp_path), params={"ipv6": "on"})
    deadline = time.monotonic() + 30
    while True:
        _, text = fetch(HTTP + "/network/ipvlan.html")
        addrs = [l[5:] for l in text.splitlines() if l.startswith("addr=")]
        if "2001:db8::2/64" in addrs or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert "2001:db8::2/64" in addrs, text
