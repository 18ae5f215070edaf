"""Time zones that share a name, chosen on the time page as the browser
posts its form: each row is its own zone (stored key, device time), the
page marks the one chosen, and a group heading cannot be chosen."""

import re
import time

import conftest as cf
from conftest import wait_until
from page_form import post
from time_page import device_time, page

# (key the page posts, the zone's offset east in seconds)
CASES = [("CST (UTC+8:00)", 8 * 3600), ("CST (UTC+9:30)", 9 * 3600 + 1800),
         ("LKT (UTC+6:00)", 6 * 3600), ("CST", -6 * 3600), ("WST (UTC+8:00)", 8 * 3600)]


def zone_select(text):
    return re.search(r'<select id="f_ntp_tzone".*?</select>', text, re.S).group(0)


def test_TimeZoneSharedNames_each_row_its_own_zone(appliance):
    a = appliance(params={"ntp": "off"})
    text = zone_select(page(a))
    # Headings are labels, not choices.
    assert '<optgroup label="UTC+8:00">' in text and 'value="optgroup"' not in text, text[:2000]
    assert text.count(" selected") == 1
    for key, east in CASES:
        answer = post(a, "/device/time.html", {"ntp_tzone": key})
        assert "Parameters have been changed." in answer, answer[-3000:]
        assert wait_until(lambda: a.params().get("ntp_tzone") == key, cf.limit(10)), a.params()
        chosen = zone_select(page(a))
        assert chosen.count(" selected") == 1 and ('value="%s" selected' % key) in chosen, key

        # The device time is the zone's (the task applies it after the reload).
        def in_zone():
            return abs(device_time(page(a)) - (int(time.time()) + east)) <= 3
        assert wait_until(in_zone, cf.limit(10)), (key, device_time(page(a)), time.time())


def test_TimeZoneSharedNames_heading_refused(appliance):
    a = appliance(params={"ntp": "off", "ntp_tzone": "CST (UTC+8:00)"})
    assert a.params().get("ntp_tzone") == "CST (UTC+8:00)"
    for text in ("optgroup", "UTC+8:00"):
        answer = post(a, "/device/time.html", {"ntp_tzone": text})
        assert "is not a valid value." in answer, answer[-3000:]
        assert "Parameters have been changed." not in answer
        assert a.params().get("ntp_tzone") == "CST (UTC+8:00)"
