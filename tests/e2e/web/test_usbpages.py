"""The start page and the USB port pages end to end: the appliance binary
with both servers, devices plugged through the simulated host's control
socket, a USB client connected from the peer namespace (this process), curl.
The fixture templates (tests/fixtures/web/usbpages) print the page
variables as "name=value" lines."""

import os
import socket
import subprocess
import sys
import time

from conftest import SOURCE, curl, simctl

sys.path.insert(0, os.path.join(SOURCE, "tools", "usbclient"))
import usbclient as uc  # noqa: E402

BASE = "http://198.18.0.2"
ROMFS = os.path.join(SOURCE, "tests", "fixtures", "web", "usbpages")
ORIGIN = ["-H", "Origin: " + BASE]
HOSTILE = [l for l in open(os.path.join(SOURCE, "tests", "fixtures", "web",
                                        "hostile.txt"), encoding="utf-8")
           .read().splitlines() if l]
# The blank-free break-out (plug words are split on blanks).
BREAKOUT = HOSTILE[1]
assert " " not in BREAKOUT and "<" in BREAKOUT
PASSWORDS = {"admin_pwd": "admin-pass-1", "usbMg_pwd": "usbmg-pass-1",
             "any_pwd": "user-pass-1"}
LOGINS = dict(PASSWORDS, sessKeys="on", admin_name="Admin",
              usbMg_name="Manager", any_name="User")


def limit(seconds):
    return seconds * float(os.environ.get("APPLIANCE_E2E_SLOWDOWN", "1"))


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + limit(timeout)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def fetch(path, *args):
    """(status code, body) of a request."""
    rc, body, err = curl("-w", "\n%{http_code}", *args, BASE + path)
    assert rc == 0, err
    text = body.decode(errors="replace")
    body, _, code = text.rpartition("\n")
    return int(code), body


def variables(body):
    out = {}
    for line in body.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def page(path, *args):
    code, body = fetch(path, *args)
    assert code == 200, (path, code, body[:500])
    return variables(body)


def sim(app, line):
    """One command to the simulated host; waits for the USB server to have
    given the host its port map."""
    deadline = time.monotonic() + limit(30)
    while True:
        answer = "err no control socket"
        if os.path.exists(app.path("/sim/usb/ctl")):
            ctl = simctl.Ctl(app.path("/sim/usb/ctl"), 10)
            try:
                answer = ctl.command(line)
            finally:
                ctl.close()
        if answer.startswith("ok") or time.monotonic() > deadline or (
                answer != "err no control socket"
                and not answer.startswith("err no port mapping")):
            break
        time.sleep(0.1)
    assert answer.startswith("ok"), (line, answer)
    return answer


def login(jar, name, pwd):
    rc, _, err = curl("-v", "-c", jar, "-d",
                      "action=set&name=%s&pwd=%s" % (name, pwd),
                      BASE + "/index.html")
    assert rc == 0 and "SessKey=" in err, err


def client():
    """A USB client; waits for the USB server to listen."""
    deadline = time.monotonic() + limit(30)
    while True:
        try:
            c = uc.UsbClient.connect("198.18.0.2")
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    c.hello()
    return c


def device_on(c, port):
    _, entries = c.device_list()
    for e in entries:
        if e["port"] == port:
            return e["slot"]
    return None


def connected(c, slot):
    _, mask = c.connected_mask()
    return bool(mask & (1 << slot))


def test_start_page_identity_link_and_devices(appliance):
    app = appliance(model=295, romfs=ROMFS)
    v = page("/start.html")
    assert v["SerialNo"] == "29520240312345"
    assert v["MacAddr"] == "00:C0:EB:12:34:95"
    assert v["SysType"] == "d-sys-jvd"
    assert int(v["MaxDevs"]) > 0
    assert (v["LeftLink"], v["RightLink"]) == ("act", "act")
    assert "2001:db8::2" in v["IPv6"].split(), v["IPv6"]
    assert v["USB_PLUGGED"] == "0"
    assert v["UTAB_23_5"] == "3.0" and v["UTAB_23_6"] == "2.0"
    assert v["UTAB_VLan_1"] == "&lowast;"
    # Cable out on the peer's end of the veth: no carrier, no marks. The
    # page is fetched inside the appliance's namespace meanwhile.
    subprocess.run(["ip", "link", "set", app.ns.veth, "down"], check=True)
    try:
        def inside():
            p = subprocess.run(["ip", "netns", "exec", app.ns.app, "curl",
                                "-s", "--max-time", "10", BASE + "/start.html"],
                               capture_output=True, text=True, timeout=20)
            return variables(p.stdout)
        v = wait_for(lambda: (lambda v: v if v.get("LeftLink") == "" else None)(
            inside()))
        assert v and v["RightLink"] == "", inside()
    finally:
        subprocess.run(["ip", "link", "set", app.ns.veth, "up"], check=True)
    assert wait_for(lambda: page("/start.html")["LeftLink"] == "act")

    sim(app, "plug id=a model=hid port=2 vid=0x1234 pid=0x5678 "
             "manufacturer=ACME product=Mouse serial=S1")
    sim(app, "plug id=b model=hid port=3 vid=0x0781 pid=0x5567 "
             "manufacturer=SanDisk product=Stick serial=S2")
    v = wait_for(lambda: (lambda v: v if v["USB_PLUGGED"] == "2" else None)(
        page("/start.html")))
    assert v, page("/start.html")
    assert v["UTAB_devs_3"] == "Available"
    assert v["UTAB_dlist_3"] == (
        '<ul><li title="SanDisk (0781) Stick (5567) S2"> SanDisk Stick </li></ul>')
    assert "ACME" in v["UTAB_dlist_2"]
    assert v["UTAB_dlist_1"] == ""
    # The overview shows the same list.
    assert page("/security/usb.html")["UTAB_dlist_3"] == v["UTAB_dlist_3"]


def test_hostile_descriptor_strings_and_owner_are_escaped(appliance):
    app = appliance(model=295, romfs=ROMFS)
    sim(app, "plug id=h model=hid port=3 vid=0x1234 pid=0x5678 "
             "manufacturer=%s product=100%%Disk serial=%s"
             % (BREAKOUT, BREAKOUT))
    with client() as c:
        slot = wait_for(lambda: device_on(c, 3))
        assert slot is not None
        r = c.connect_device(slot, 3, "<b>x")
        assert (r.status, r.error) == (0, 0)
        v = wait_for(lambda: (lambda v: v if "Occupied" in v["UTAB_devs_3"]
                              else None)(page("/start.html")))
        assert v, page("/start.html")
        assert v["UTAB_devs_3"].startswith("Occupied by &lt;b&gt;x (")
        escaped = BREAKOUT.replace("&", "&amp;").replace("<", "&lt;") \
            .replace(">", "&gt;").replace('"', "&quot;")
        assert escaped in v["UTAB_dlist_3"]
        for path in ("/start.html", "/security/usb.html",
                     "/security/usbport3.html"):
            _, body = fetch(path)
            assert "<svg" not in body and "<b>" not in body, (path, body)
        p = page("/security/usbport3.html")
        assert p["UTABprodN"] == "100%Disk"
        assert p["UTAB_manu"] == escaped


def test_disconnect_by_a_usb_manager_reaches_the_owner(appliance, tmp_path):
    app = appliance(model=295, romfs=ROMFS, params=LOGINS)
    sim(app, "plug id=d model=hid port=3 vid=0x1234 pid=0x5678 "
             "manufacturer=ACME product=Keys serial=K1")
    user, manager = str(tmp_path / "user"), str(tmp_path / "manager")
    login(user, "User", PASSWORDS["any_pwd"])
    login(manager, "Manager", PASSWORDS["usbMg_pwd"])
    with client() as c:
        slot = wait_for(lambda: device_on(c, 3))
        assert slot is not None
        r = c.connect_device(slot, 3, "alice")
        assert (r.status, r.error) == (0, 0)
        v = wait_for(lambda: (lambda v: v if "Occupied" in v["UTAB_devs_3"]
                              else None)(page("/start.html", "-b", manager)))
        assert v["UTAB_devs_3"].startswith("Occupied by alice (")
        assert v["UTAB_hot_3"] == "1"
        # A user sees no hot mark and cannot free the port.
        v = page("/start.html", "-b", user)
        assert v["UTAB_hot_3"] == ""
        code, _ = fetch("/start.html", "-b", user, "-d", "disconnect=3",
                        *ORIGIN)
        assert code == 200
        # A GET that would change state is refused whoever sends it.
        code, _ = fetch("/start.html?disconnect=3", "-b", manager)
        assert code == 403
        try:
            n = c.next_notice(timeout=limit(1))
            raise AssertionError("notice without a disconnect: %r" % n)
        except uc.ReplyTimeout:
            pass
        assert connected(c, slot)
        # The USB manager's POST: the owner is told, the device comes free.
        code, body = fetch("/start.html", "-b", manager, "-d",
                           "disconnect=3", *ORIGIN)
        assert code == 200, body
        n = c.next_notice(timeout=limit(10))
        assert n.code == 19
        assert uc.parse_notice_payload(19, n.payload) == {
            "slot": slot, "port": 3, "kind": 1, "seconds": 0}
        assert wait_for(lambda: not connected(c, slot), timeout=20)
        assert wait_for(lambda: device_on(c, 3) == slot)
    assert wait_for(lambda: page("/start.html", "-b", manager)["UTAB_devs_3"]
                    == "Available")


def test_port_pages_of_a_four_port_model(appliance):
    # Model 287 wires every device of buses 3 and 4 to port 2.
    app = appliance(model=287, romfs=ROMFS,
                    params={"dsv_pkkey_2": "portkey-two", "dsv_2vlan_2": "2",
                            "dsv_vendprodIDs_2": "04f9:0042"})
    # The first by port (it waits for the USB server's port map), the second
    # beside it.
    sim(app, "plug id=p model=hid port=2 vid=0x0781 pid=0x5567 "
             "manufacturer=SanDisk product=Stick serial=S9")
    assert wait_for(lambda: page("/security/usbpsec2.html")["UTAB_pvIDs"])
    sim(app, "plug id=q model=hid bus=3 devpath=9 vid=0x04f9 pid=0x0042 "
             "manufacturer=Brother product=HL serial=E7")
    v = wait_for(lambda: (lambda v: v if "," in v["UTAB_pvIDs"] else None)(
        page("/security/usbpsec2.html")))
    assert v, page("/security/usbpsec2.html")
    assert v["Slot"] == "2"
    assert v["UTAB_pvIDs"] == "0781:5567,04f9:0042"
    assert (v["UTAB_manu"], v["UTAB_sern"]) == ("SanDisk", "S9")
    assert (v["UTAB_vendID"], v["UTAB_prodID"]) == ("0781", "5567")
    assert v["UTAB_VLan"] == "2"
    assert v["Meth"] == "---"
    assert v["VP"] == "04f9:0042"
    assert (v["KeyVal1"], v["KeyVal2"]) == ("****", "")
    assert v["Val1"] == "off"
    # Two devices on the port: the second entry hidden, its text shown.
    s = page("/start.html")
    assert s["UTAB_succs_2"] == "1"
    assert 'name="succ2" style="display:none;" title="Brother' in s["UTAB_dlist_2"]
    assert s["UTAB_devs_2"] == "Available"
    # The stars keep the key; the key is never sent.
    code, body = fetch("/security/usbpsec2.html", "-d",
                       "action=set&dsv_pkkey_2=****&dsv_tag_2=front", *ORIGIN)
    assert code == 200 and "portkey" not in body, body
    params = open(app.path("/etc/params.dat")).read()
    assert "portkey-two" in params
    assert "front" in params
    for path in ("/security/usbport5.html", "/security/usbpsec0.html",
                 "/security/usbportN.html"):
        code, _ = fetch(path)
        assert code == 404, path
