"""Power limits end to end on model 295: an overloaded port group cuts the
port of the device plugged in just before, tells its owner, logs, posts the
event, saves "fail" and blinks the LED; the port stays off until it is set
on again."""

import os
import re
import time

import usbclient as uc
import usbdevs as ud

GPIO_LINE_ON = 0x40040AC2
GPIO_LINE_OFF = 0x40040AC3
GPIO_SET_LEDS_295 = 0x40240ACE
BEEPER_LINE = 29


def sensor(h, path, value):
    full = os.path.join(h.root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write("%d\n" % value)


def gpio_log(h):
    answer = h.ctl("gpio-log clear")
    assert answer.startswith("ok"), answer
    out = []
    for item in answer.split()[1:]:
        req, _, words = item.partition(":")
        out.append((int(req), [int(w) for w in words.split(",") if w]))
    return out


def current_check(h):
    answer = h.ctl("current-check")
    assert answer.startswith("ok "), answer
    kv = dict(w.split("=") for w in answer.split()[1:])
    return ([int(v) for v in kv["currents"].split(",")],
            [int(v) for v in kv["counts"].split(",")])


def checks_run(h):
    answer = h.ctl("current-checks")
    assert answer.startswith("ok n="), answer
    return int(answer[5:])


def listed_ports(c):
    _, entries = c.device_list()
    return {e["port"] for e in entries}


def test_overload_cuts_the_fresh_device_until_power_is_set_on(usbsrv):
    h = usbsrv(params={"monitoring": "on", "moniflags": "0"})
    slot = ud.plug(h, "a", 7)
    ud.plug(h, "b", 2)
    # 90 s later by the tick clock; the server's own check of that minute
    # runs while the sensor files are still missing.
    before = checks_run(h)
    assert h.ctl("ticks +9000") == "ok"
    assert ud.wait_for(lambda: checks_run(h) > before, timeout=20)
    sensor(h, "/sys/class/hwmon/hwmon4/current_c1", 300000)
    sensor(h, "/sys/class/hwmon/hwmon4/current_c2", 985000)
    with h.client() as c:
        assert c.connect_device(slot, 7, "owner").status == 0
        h.events()
        gpio_log(h)
        currents, counts = current_check(h)
        # (12 * 300 + 50) / 100 and (12 * 985 + 50) / 100
        assert currents[:2] == [36, 118]
        # Counted after the cut: port 7 may already be gone by then.
        assert counts[0] == 1
        n = c.next_notice(timeout=5)
        assert n.code == 19
        assert uc.parse_notice_payload(19, n.payload) == {
            "slot": slot, "port": 7, "kind": 2, "seconds": 0}
        assert ud.wait_for(lambda: 7 not in listed_ports(c), timeout=20)
        assert 2 in listed_ports(c)

    assert h.ctl("get dsv_ppwr_7") == "ok fail"
    with open(os.path.join(h.root, "etc", "params.dat")) as f:
        assert re.search(r"^\s*dsv_ppwr_7 = fail$", f.read(), re.M)
    log = ud.log_text(h)
    assert re.search(r"USB port: USB device \([^)]*\) at USB port 7 consumes too much "
                     r"power\. USB port has been switched off for protection\.", log), log
    events = [e for e in h.events() if e["event"] == 0x1000]
    assert len(events) == 1, events
    assert events[0]["value"] == 7
    text = events[0]["texts"][0]
    assert text.startswith("USB port:7 with Device ") and \
        text.endswith(" is switched off due to power limits."), text
    assert len(text) <= 127

    time.sleep(0.7)  # the long beep is 400 ms
    log = gpio_log(h)
    leds = [w for r, w in log if r == GPIO_SET_LEDS_295 and w[1] & (1 << 17 | 1 << 1)]
    # Port 7 is bit 1 (colour 1) and bit 17 (colour 2) of bank 1: dark,
    # then colour 2 blinking at 4 Hz (250 ms).
    assert len(leds) >= 2, log
    assert leds[-2][1] == (1 << 1 | 1 << 17) and leds[-2][4] == 0
    assert leds[-1][1] == 1 << 17 and leds[-1][8] == 250
    beeper = [r for r, w in log if r in (GPIO_LINE_ON, GPIO_LINE_OFF) and w[0] == 1 << BEEPER_LINE]
    assert beeper == [GPIO_LINE_OFF, GPIO_LINE_ON], log

    # Off it stays, whatever the next minutes read, until set on again.
    sensor(h, "/sys/class/hwmon/hwmon4/current_c2", 100000)
    current_check(h)
    with h.client() as c:
        assert 7 not in listed_ports(c)
        h.set("dsv_ppwr_7", "on")
        h.commit()
        assert ud.wait_for(lambda: 7 in listed_ports(c), timeout=20)


def test_overload_spares_devices_plugged_earlier(usbsrv):
    h = usbsrv()
    ud.plug(h, "a", 8)
    before = checks_run(h)
    assert h.ctl("ticks +12100") == "ok"
    assert ud.wait_for(lambda: checks_run(h) > before, timeout=20)
    sensor(h, "/sys/class/hwmon/hwmon4/current_c2", 2000000)
    current_check(h)
    current_check(h)
    assert h.ctl("get dsv_ppwr_8") == "ok on"
    assert [e for e in h.events() if e["event"] == 0x1000] == []
    with h.client() as c:
        assert 8 in listed_ports(c)
