"""The USB road as a user walks it. Every way the box ends a connection (a
disconnect from the start page by the USB manager or the administrator, the
port's key expiring, the power limit's cut, a failed set configuration)
ends it at once and everywhere: owner information free, the owner
parameter "Available", one "disconnected" line, the client's outstanding
transfer answered as aborted and its next one refused, the client told why.
A take-over on a port that rests after its last client hands the device
over. A user's disconnect is refused on the page. The USB manager saves its
own port page, whose port power choices are translated and offer only what
a user may choose.

The classes are the ctest entries (tests/e2e/usb/CMakeLists.txt): the cases
marked "appliance" run against the whole appliance, its pages posted as the
browser posts their forms (tests/e2e/web/page_form.py), with each account's
session; the others on the harness."""

import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

import pytest

import conftest as cf
import usbclient as uc
import usbdevs as ud

sys.path.insert(0, os.path.join(cf.SOURCE, "tests", "e2e", "web"))
import page_form  # noqa: E402

PORT = 7
LOOP_IN = 0x81
MONI = {"monitoring": "on", "moniflags": "8"}
DISCONNECTED = "has been disconnected for user %s"
KEY = "gate-key-7"
ACCOUNTS = {"sessKeys": "on", "admin_name": "Admin", "admin_pwd": "admin-pass-1",
            "usbMg_name": "Manager", "usbMg_pwd": "usbmg-pass-1",
            "any_name": "User", "any_pwd": "user-pass-1"}
LOGINS = {"admin": ("Admin", "admin-pass-1"), "manager": ("Manager", "usbmg-pass-1"),
          "user": ("User", "user-pass-1")}
BASE = "http://%s" % cf.APP_ADDR
# A device that is no longer on its port.
GONE = (uc.STATUS_FAILED, 19)


def status(r):
    return (r.status, r.error)


def connected(c, slot):
    return bool(c.connected_mask()[1] & (1 << slot))


# ---- the pages, as the browser asks for them


def curl(*args):
    r = subprocess.run(["curl", "-s", "--max-time", "30"] + list(args),
                       capture_output=True, timeout=40)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode(errors="replace")


def with_pages(usbsrv, **params):
    """The whole appliance with its three accounts: the pages are its."""
    h = usbsrv(params=dict(ACCOUNTS, **params))
    if h.probes:
        pytest.skip("the pages are the whole appliance's")
    return h


class Session:
    """One account's browser: its session cookie, its page loads and form
    posts (the page's own form, every field in page order)."""

    def __init__(self, account):
        fd, self.jar = tempfile.mkstemp(prefix="jar.", dir="/tmp")
        os.close(fd)
        name, pwd = LOGINS[account]
        curl("-c", self.jar, "-d", urllib.parse.urlencode(
            {"action": "set", "name": name, "pwd": pwd}), BASE + "/index.html")
        with open(self.jar) as f:
            assert "SessKey" in f.read(), account

    def close(self):
        os.unlink(self.jar)

    def get(self, path):
        return curl("-b", self.jar, BASE + path)

    def form(self, path, action=None):
        """The fields the page's form sends."""
        return page_form.page_fields(self.get(path), action)[1]

    def post(self, path, fields):
        return curl("-b", self.jar, "-H", "Origin: " + BASE, "--data-binary",
                    urllib.parse.urlencode(fields), BASE + path)

    def post_page(self, path, values):
        return self.post(path, page_form.filled(self.form(path), values))


@pytest.fixture
def sessions():
    made = {}

    def login(account):
        if account not in made:
            made[account] = Session(account)
        return made[account]

    yield login
    for s in made.values():
        s.close()


def error_lines(page):
    start = page.find('class="note err"')
    if start < 0:
        return ""
    return page[page.index(">", start) + 1:page.index("</div>", start)]


# ---- what each place shows after a release


def assert_released(h, owner, other, slot, user, pending, gone=False):
    """What the owner's client, a second client, the owner parameter and the
    log show once the box let the device go: no waiting for a housekeeping
    pass. pending: the tag of the owner's outstanding transfer; gone: the
    device may have left its port meanwhile (the port switched off)."""
    refused = [(uc.STATUS_REFUSED, 12)] + ([GONE] if gone else [])
    r, info = other.owner(slot, PORT)
    if not (gone and status(r) == GONE):
        assert not info["connected"] and info["address"] is None, info
    assert not connected(other, slot)
    if h.probes:
        assert ud.owner_param(h, slot) in (["Available", "-"] if gone else ["Available"])
    assert ud.log_text(h).count(DISCONNECTED % user) == 1, ud.log_text(h)
    r = owner.wait_urb(pending, timeout=2)
    assert status(r) == (uc.STATUS_GONE, 32), status(r)
    r = owner.wait_urb(owner.submit_urb(slot, PORT, LOOP_IN, uc.TYPE_BULK, in_length=512),
                       timeout=2)
    assert status(r) in refused


def start_page_disconnect(session, slot):
    fields = session.form("/start.html", action="/start.html")
    assert fields == [("action", "set"), ("disconnect", str(PORT))], fields
    page = session.post("/start.html", fields)
    assert error_lines(page) == "", error_lines(page)


def power_cut(h, slot):
    # A minute's check blames devices plugged 61 to 119 s before it.
    ticks = h.ctl("current-checks")
    assert h.ctl("ticks +9000") == "ok"
    assert ud.wait_for(lambda: h.ctl("current-checks") != ticks, timeout=20)
    for group, value in (("current_c1", 300000), ("current_c2", 985000)):
        path = os.path.join(h.root, "sys", "class", "hwmon", "hwmon4", group)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("%d\n" % value)


# (name, extra params, how the owner connects, what ends it, notice kind or
# None, whether the device leaves its port)
PATHS = [
    ("web page", {}, "plain", lambda h, c, slot: h.ctl("disconnect-port %d 1" % PORT) == "ok",
     1, False),
    ("key expiry", {"dsv_accctrl_7": "key", "dsv_pkkey_7": KEY, "dsv_pkvalid_7": "week",
                    "dsv_pkalive_7": "sMtWTFS:00:17:19:12:31:23"}, "key",
     lambda h, c, slot: h.ctl("expire-keys at=2026-12-14T18:00:00") == "ok",
     4, False),
    # The cut switches the port off: the device is gone after it.
    ("power limit", {}, "fresh",
     lambda h, c, slot: h.ctl("current-check").startswith("ok"),
     2, True),
    ("failed set configuration", {}, "plain",
     lambda h, c, slot: status(c.set_configuration(slot, PORT, 3)) == (3, 53),
     None, False),
]


class TestWebDisconnectReleasesFully:

    @pytest.mark.parametrize("name,params,how,end,kind,gone", PATHS, ids=[p[0] for p in PATHS])
    def test_every_release_path_ends_the_connection_at_once(self, usbsrv, name, params, how,
                                                            end, kind, gone):
        p = dict(MONI, **params)
        h = usbsrv(params=p)
        slot = ud.plug(h, "a", PORT)
        if how == "key":
            assert h.ctl("clock at=2026-12-14T12:00:00") == "ok"
        if how == "fresh":
            power_cut(h, slot)
        with h.client() as owner, h.client() as other:
            if how == "key":
                owner.hello(salt=3)
                assert status(owner.connect_with_key(slot, PORT, KEY, "carol")) == (0, 0)
            else:
                assert status(owner.connect_device(slot, PORT, "carol")) == (0, 0)
            _, info = other.owner(slot, PORT)
            assert info["connected"] and info["user"].strip() == "carol", info
            pending = owner.submit_urb(slot, PORT, LOOP_IN, uc.TYPE_BULK, in_length=512)
            h.events()
            assert end(h, owner, slot)
            if kind is None:
                # The owner lets go right after its reply.
                assert ud.wait_for(lambda: not connected(other, slot), timeout=2)
            assert_released(h, owner, other, slot, "carol", pending, gone)
            if kind is not None:
                n = owner.next_notice(timeout=2)
                assert (n.code, uc.parse_notice_payload(19, n.payload)) == (
                    19, {"slot": slot, "port": PORT, "kind": kind, "seconds": 0})
            assert [e["event"] for e in h.events()].count(0x200) == 1
        # The client's end reports nothing more.
        h.wait_clients(0)
        assert ud.log_text(h).count(DISCONNECTED % "carol") == 1

    def test_the_port_rests_after_a_disconnect_from_the_page(self, usbsrv):
        h = usbsrv(params={"dsv_ppwr_7": "on", "dsv_poffdura_7": "100"})
        slot = ud.plug(h, "a", PORT)
        with h.client() as owner:
            assert status(owner.connect_device(slot, PORT, "carol")) == (0, 0)
            assert h.ctl("disconnect-port %d 1" % PORT) == "ok"
            assert 700 <= ud.power_left(h, PORT) <= 1000
            assert owner.next_notice(timeout=2).code == 19

    @pytest.mark.appliance
    @pytest.mark.parametrize("account", ["manager", "admin"])
    def test_start_page_disconnect(self, usbsrv, sessions, account):
        h = with_pages(usbsrv, **MONI)
        slot = ud.plug(h, "a", PORT)
        page = sessions(account)
        admin = sessions("admin")
        with h.client() as owner, h.client() as other:
            assert status(owner.connect_device(slot, PORT, "carol")) == (0, 0)
            info = admin.get("/info/usb")
            assert "<TD>%s</TD>" % cf.PEER_PADDED in info, info
            pending = owner.submit_urb(slot, PORT, LOOP_IN, uc.TYPE_BULK, in_length=512)
            start_page_disconnect(page, slot)
            # The page answers once the owner let go.
            assert_released(h, owner, other, slot, "carol", pending)
            assert "<TD>Owner</TD><TD>unused</TD>" in admin.get("/info/usb")
            n = owner.next_notice(timeout=2)
            assert uc.parse_notice_payload(19, n.payload) == {
                "slot": slot, "port": PORT, "kind": 1, "seconds": 0}
            # Free for anyone: the second client takes it.
            assert status(other.connect_device(slot, PORT, "dave")) == (0, 0)
            _, info = owner.owner(slot, PORT)
            assert info["user"].strip() == "dave", info


class TestTakeOverOnPowerOffPort:
    """A port that powers off after its last client: a take-over is no
    release to nobody. The device goes to the new owner without the rest;
    the rest comes when the new owner lets go."""

    @pytest.mark.parametrize("params", [
        {"dsv_ppwr_3": "on", "dsv_poffdura_3": "100"},
        {"dsv_ppwr_3": "on", "dsv_poffdura_3": "0"},
    ], ids=["rests", "does not rest"])
    def test_take_over_hands_the_device_to_the_new_owner(self, usbsrv, params):
        h = usbsrv(params=dict(MONI, **params))
        slot = ud.plug(h, "a", 3)
        rests = params["dsv_poffdura_3"] != "0"
        with h.client() as first, h.client() as second:
            assert status(first.connect_device(slot, 3, "alice")) == (0, 0)
            assert status(second.connect_device(slot, 3, "bob")) == (0, 0)
            n = first.next_notice(timeout=5)
            assert (n.code, n.payload) == (17, bytes([slot, 3]))
            assert ud.power_left(h, 3) == 0
            _, info = first.owner(slot, 3)
            assert info["connected"] and info["user"].strip() == "bob", info
            assert ud.owner_param(h, slot).startswith("bob (")
            # The device works for its new owner.
            assert second.bulk_out(slot, 3, 0x01, b"handed over", timeout=5).ok
            r = second.bulk_in(slot, 3, LOOP_IN, 64, timeout=5)
            assert r.ok and r.data == b"handed over"
            r = first.bulk_in(slot, 3, LOOP_IN, 64, timeout=5)
            assert status(r) == (uc.STATUS_REFUSED, 12)
            log = ud.log_text(h)
            assert log.count(DISCONNECTED % "alice") == 1
            assert log.index(DISCONNECTED % "alice") < log.index("connected to user bob")
            # The new owner's release is the port's last: now it rests.
            assert status(second.release(slot, 3)) == (0, 0)
            left = ud.power_left(h, 3)
            assert (700 <= left <= 1000) if rests else left == 0, left


class TestUserDisconnectRefused:

    @pytest.mark.appliance
    def test_a_users_disconnect_is_refused_on_the_page(self, usbsrv, sessions):
        h = with_pages(usbsrv, **MONI)
        slot = ud.plug(h, "a", PORT)
        with h.client() as owner:
            assert status(owner.connect_device(slot, PORT, "carol")) == (0, 0)
            # The user's start page offers no disconnect; the manager's form,
            # posted with the user's session (a page left open from an
            # earlier login), is refused.
            user = sessions("user")
            assert 'name="disconnect"' not in user.get("/start.html")
            fields = sessions("manager").form("/start.html", action="/start.html")
            page = user.post("/start.html", fields)
            assert error_lines(page) == "Not saved (not permitted): disconnect", page[-3000:]
            _, info = owner.owner(slot, PORT)
            assert info["connected"] and info["user"].strip() == "carol"
            with pytest.raises(uc.ReplyTimeout):
                owner.next_notice(timeout=0.5)
            assert DISCONNECTED % "carol" not in ud.log_text(h)


def port_page(session, port=PORT):
    return session.get("/security/usbport%d.html" % port)


def power_options(page):
    select = re.search(r'<select id="f_ppwr"[^>]*>(.*?)</select>', page, re.S)
    assert select, page[-3000:]
    return re.findall(r'<option value="([^"]*)"( selected)?>([^<]*)</option>', select.group(1))


def params_file(h):
    values = {}
    with open(os.path.join(h.root, "etc", "params.dat")) as f:
        for line in f:
            key, eq, value = line.partition("=")
            if eq:
                values[key.strip()] = value.strip()
    return values


class TestManagerSavesPortPage:

    @pytest.mark.appliance
    def test_the_manager_saves_every_field_its_port_page_shows(self, usbsrv, sessions):
        h = with_pages(usbsrv)
        manager = sessions("manager")
        path = "/security/usbport%d.html" % PORT
        fields = manager.form(path)
        names = [n for n, _ in fields]
        for key in ("dsv_tag_7", "dsv_poffdura_7", "dsv_hid_7", "dsv_prereset_7", "dsv_ppwr_7"):
            assert key in names, names
        # The tag alone, then every setting of the page changed.
        cases = [
            {"dsv_tag_7": "front"},
            {"dsv_tag_7": "desk", "dsv_dscr_7": "label printer", "dsv_poffdura_7": "20",
             "dsv_2vlan_7": "0", "dsv_hid_7": "off", "dsv_prereset_7": "on", "dsv_ppwr_7": "off"},
        ]
        for values in cases:
            page = manager.post_page(path, values)
            assert error_lines(page) == "", error_lines(page)
            assert "Parameters have been changed." in page, page[-3000:]
            assert ud.wait_for(lambda: all(params_file(h).get(k) == v for k, v in values.items()),
                               timeout=10), params_file(h)
        # The access page of the port too.
        path = "/security/usbpsec%d.html" % PORT
        page = manager.post_page(path, {"dsv_vendprodIDs_7": "04f9:0042"})
        assert error_lines(page) == "", error_lines(page)
        assert ud.wait_for(lambda: params_file(h).get("dsv_vendprodIDs_7") == "04f9:0042", timeout=10)

    @pytest.mark.appliance
    def test_the_manager_writes_only_its_ports_settings(self, usbsrv, sessions):
        h = with_pages(usbsrv)
        manager = sessions("manager")
        path = "/security/usbport%d.html" % PORT
        # Another port's member and a network setting, added to the page's
        # own form: refused by name, the page's own field saved.
        fields = page_form.filled(manager.form(path), {"dsv_tag_7": "mine"})
        page = manager.post(path, fields + [("dsv_tag_6", "theirs"), ("sys_name", "taken")])
        assert error_lines(page) == "Not saved (not permitted): Tag, Device name (sys_name)", page[-3000:]
        assert ud.wait_for(lambda: params_file(h).get("dsv_tag_7") == "mine", timeout=10)
        assert params_file(h).get("dsv_tag_6", "") == ""
        assert params_file(h).get("sys_name") != "taken"


class TestPortPowerChoices:

    @pytest.mark.appliance
    @pytest.mark.parametrize("suffix,texts", [
        ("", ("On", "Off")),
        ("_de", ("Ein", "Aus")),
    ])
    def test_choices_are_translated_and_fail_is_not_offered(self, usbsrv, sessions, suffix, texts):
        h = with_pages(usbsrv)
        admin = sessions("admin")
        page = admin.get("/security/usbport%d%s.html" % (PORT, suffix))
        assert power_options(page) == [("on", " selected", texts[0]), ("off", "", texts[1])]

    @pytest.mark.appliance
    def test_a_port_cut_by_the_power_limit_keeps_its_state_when_saved(self, usbsrv, sessions):
        h = with_pages(usbsrv, dsv_ppwr_7="fail")
        manager = sessions("manager")
        path = "/security/usbport%d.html" % PORT
        options = power_options(port_page(manager))
        assert [(v, s) for v, s, _ in options] == [("on", ""), ("off", ""), ("fail", " selected")]
        assert options[2][2] == "Port deactivated by power limit violation"
        # Saved unchanged (a new tag): the port stays cut, not switched on.
        page = manager.post_page(path, {"dsv_tag_7": "cut"})
        assert error_lines(page) == "", error_lines(page)
        assert ud.wait_for(lambda: params_file(h).get("dsv_tag_7") == "cut", timeout=10)
        assert params_file(h).get("dsv_ppwr_7") == "fail"
        # Switched on by the user, "fail" is no longer offered, and a form
        # that sends it anyway is refused.
        manager.post_page(path, {"dsv_ppwr_7": "on"})
        assert ud.wait_for(lambda: params_file(h).get("dsv_ppwr_7") == "on", timeout=10)
        assert [v for v, _, _ in power_options(port_page(manager))] == ["on", "off"]
        fields = [(n, "fail" if n == "dsv_ppwr_7" else v) for n, v in manager.form(path)]
        page = manager.post(path, fields)
        assert error_lines(page) == "Not saved: Port power is not a valid value.", page[-3000:]
        assert params_file(h).get("dsv_ppwr_7") == "on"
