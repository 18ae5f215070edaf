"""The chosen time zone without NTP (switched off, or on without a server):
the device time on the time page, the monitoring log and a clock set by
hand on that page are all in the zone."""

import calendar
import re
import time

import pytest

import conftest as cf
from conftest import moni_text, wait_until
from page_form import post
from time_page import TIME_PAGE, clock_sets, device_time, local_fields, page

NZ = "NZST/NZDT (New Zealand)"
NZ_TZ = "NZST-12NZDT,M10.1.0,M3.3.0"


@pytest.mark.parametrize("ntp,server", [("off", "198.18.0.1"), ("on", "")], ids=["ntp_off", "no_server"])
def test_TimeZoneWithoutNtp_zone_applies(appliance, ntp, server):
    a = appliance(params={"ntp": ntp, "ntp_server": server, "ntp_tzone": NZ,
                          "monitoring": "on", "moniflags": "7"})
    # The device time on the page.
    assert abs(device_time(page(a)) - local_fields(time.time(), NZ_TZ)) <= 3

    # A line of the monitoring log: a setting saved now, logged in local time.
    answer = post(a, TIME_PAGE, {"ntp_update": "600"})
    assert "Parameters have been changed." in answer, answer[-3000:]
    expected = local_fields(time.time(), NZ_TZ)

    def logged():
        for line in moni_text(a).splitlines():
            if "ntp_update" in line:
                m = re.match(r"\s*(\d+) (\d+):(\d+):(\d+)", line)
                if m:
                    return m
        return None
    m = wait_until(logged, cf.limit(10))
    assert m, moni_text(a)[-3000:]
    logged_s = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + int(m.group(4))
    want = expected % 86400
    diff = abs(logged_s - want)
    assert min(diff, 86400 - diff) <= 3, (m.group(0), want)

    # A clock set by hand is local time: 12:00 on 1 July in New Zealand
    # (standard time, UTC+12) is midnight UTC.
    before = len(clock_sets(a))
    answer = post(a, TIME_PAGE, {"now": "2026-07-01 12:00:00"})
    assert "Not set" not in answer, answer[-3000:]
    sets = clock_sets(a)
    assert len(sets) == before + 1 and sets[-1] == calendar.timegm((2026, 7, 1, 0, 0, 0)), sets
    assert device_time(answer) - calendar.timegm((2026, 7, 1, 12, 0, 0)) in (0, 1, 2)
