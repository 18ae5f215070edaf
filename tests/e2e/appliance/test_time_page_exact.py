"""The time page's clock form as the browser posts it: the page shows the
time just set (not the second before it), and a time that is not valid is
refused with the page's message and changes nothing."""

import calendar
import time

import conftest as cf
from page_form import post
from time_page import REFUSED, TIME_PAGE, clock_sets, device_time


def test_TimePageExact_shows_the_time_set(appliance):
    a = appliance(params={"ntp": "off", "ntp_tzone": "GMT"})
    for typed in ("2026-05-04 10:20:30", "2027-01-31 23:59:58", "2026-12-31 23:59:59"):
        # Late in the machine's second, where a clock set to the nearer
        # second showed the one before.
        while time.time() % 1 < 0.6 or time.time() % 1 > 0.8:
            time.sleep(0.005)
        started = time.monotonic()
        answer = post(a, TIME_PAGE, {"now": typed})
        took = time.monotonic() - started
        assert "Not set" not in answer, answer[-3000:]
        want = calendar.timegm(time.strptime(typed, "%Y-%m-%d %H:%M:%S"))
        shown = device_time(answer)
        assert want <= shown <= want + int(took) + 1, (typed, shown - want, took)


def test_TimePageExact_invalid_time_refused(appliance):
    a = appliance(params={"ntp": "off"})  # the default zone: CET/CEST (EU)
    for typed in ("2026-02-30 10:00:00", "2026-13-01 00:00:00", "2026-07-01 24:00:00",
                  "2026-03-29 02:30:00", "10:00", "tomorrow"):
        before = clock_sets(a)
        answer = post(a, TIME_PAGE, {"now": typed})
        assert REFUSED in answer, (typed, answer[-3000:])
        assert clock_sets(a) == before, typed
    # A valid one after them is taken.
    answer = post(a, TIME_PAGE, {"now": "2026-07-01 12:00:00"})
    assert REFUSED not in answer
    assert clock_sets(a)[-1:] == [calendar.timegm((2026, 7, 1, 10, 0, 0))]
