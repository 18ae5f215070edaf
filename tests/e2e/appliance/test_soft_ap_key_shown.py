"""The soft access point's network name and passphrase on the Wi-Fi page
(model 306 in soft-AP mode, the simulated supplicant behind a veth named
wlan0): the administrator sees both, sets the passphrase there through the
page's whole form, and the group uses it after the restart that follows; other pages
and the parameter download never show it."""

import html
import os
import re
import subprocess

import conftest as cf
from conftest import wait_until
from page_form import curl, post
from sim_supplicant import sent_commands

WLAN_PAGE = "/network/wlan.html"


def sim_commands(a):
    """What the appliance sent the simulated supplicant so far; empty while
    the supplicant does not answer (as across a restart)."""
    try:
        return sent_commands(a, timeout=5)
    except OSError:
        return []


def group_line(a, field):
    """The soft AP group's SET_NETWORK line of field, once the group is up."""
    def line():
        sent = sim_commands(a)
        group = next((c.split("=", 1)[1] for c in sent if c.startswith("P2P_GROUP_ADD persistent=")), None)
        if group is None or "SCAN" not in sent:
            return None
        return next((c for c in sent if c.startswith("SET_NETWORK %s %s " % (group, field))), None)
    return wait_until(line, cf.limit(45), step=0.2)


def start(a):
    a.start(wait=False)
    assert a.wait_for("alive on wlan0", cf.limit(60)), a.output()[-3000:]
    assert wait_until(lambda: "<form" in curl(a, "http://%s%s" % (cf.APP_IP, WLAN_PAGE)), cf.limit(30))


def shown(page, name):
    m = re.search(r'name="%s" value="([^"]*)"' % name, page)
    return m.group(1) if m else None


def test_SoftApKeyShown_name_and_passphrase_for_the_administrator(appliance):
    a = appliance(model=306, params={"wifi": "on", "wifi_mode": "sap"}, start=False)
    # wlan0 carries the appliance's address; the peer's end of it the peer's.
    peer_end = "wp%d" % (os.getpid() % 100000)
    for cmd in (["ip", "-n", a.ns.app, "link", "add", "wlan0", "type", "veth", "peer", "name", peer_end,
                 "netns", a.ns.peer],
                ["ip", "-n", a.ns.peer, "-4", "addr", "flush", "dev", a.ns.veth],
                ["ip", "-n", a.ns.peer, "addr", "add", cf.PEER_IP + "/24", "dev", peer_end],
                ["ip", "-n", a.ns.peer, "link", "set", peer_end, "up"],
                ["ip", "-n", a.ns.app, "link", "set", "wlan0", "up"]):
        subprocess.run(cmd, check=True)
    start(a)

    # The passphrase drawn at the first start, and the group's name.
    ssid_line = group_line(a, "ssid")
    assert ssid_line, sim_commands(a)
    ssid = re.search(r'ssid "([^"]*)"', ssid_line).group(1)
    drawn = a.params().get("wifi_sap_psk", "")
    assert len(drawn) == 8, a.params()
    assert group_line(a, "psk").endswith('psk "%s"' % drawn)

    page = curl(a, "http://%s%s" % (cf.APP_IP, WLAN_PAGE))
    assert "<span>%s</span>" % ssid in page, page[-4000:]
    assert shown(page, "wifi_sap_psk") == drawn
    # The other secrets of the page stay hidden.
    assert shown(page, "wifi_psk") == "****"
    # Nowhere else: other pages and the parameter download.
    for path in ("/start.html", "/maintenance/showparams.html", "/txt/parameters.txt", "/info/index.html"):
        assert drawn not in curl(a, "http://%s%s" % (cf.APP_IP, path)), path

    # Too short: refused with the reason, nothing changes.
    answer = post(a, WLAN_PAGE, {"wifi_sap_psk": "short12"})
    assert "needs 8 to 63 characters." in answer, answer[-3000:]
    assert a.params().get("wifi_sap_psk") == drawn

    # A passphrase of the administrator's choice (markup characters too):
    # saved, and the appliance restarts with it.
    chosen = 'horse "<battery>" & staple'
    answer = post(a, WLAN_PAGE, {"wifi_sap_psk": chosen})
    assert "The device is restarting." in answer and "Not saved" not in answer, answer[-3000:]
    assert a.wait_exit(cf.limit(30)) is not None, a.output()[-3000:]
    assert a.params().get("wifi_sap_psk") == chosen, a.params()
    # The box without its cable: the start chooses Wi-Fi again.
    a.ns.cable(False)
    start(a)
    assert (group_line(a, "psk") or "").endswith('psk "%s"' % chosen), sim_commands(a)
    page = curl(a, "http://%s%s" % (cf.APP_IP, WLAN_PAGE))
    assert html.unescape(shown(page, "wifi_sap_psk")) == chosen
    # The page's form saved unchanged keeps it, without a restart.
    answer = post(a, WLAN_PAGE, {})
    assert "The device is restarting." not in answer
    assert a.params().get("wifi_sap_psk") == chosen
