"""The time page as the browser shows it: the device time it prints, and the
local time of a POSIX TZ text."""

import calendar
import os
import re
import time

import conftest as cf
from page_form import curl

TIME_PAGE = "/device/time.html"
REFUSED = "Not set: the clock needs a valid local time as YYYY-MM-DD hh:mm:ss."


def device_time(page):
    """The "Device time" the page shows, as seconds of a UTC calendar (the
    local fields read as if they were UTC)."""
    m = re.search(r"<td>(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)</td>", page)
    assert m, page[-3000:]
    return calendar.timegm(tuple(int(g) for g in m.groups()))


def page(a):
    return curl(a, "http://%s%s" % (cf.APP_IP, TIME_PAGE))


def local_fields(utc_seconds, tz):
    """utc_seconds as the local fields of tz, read as a UTC calendar."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = tz
    time.tzset()
    try:
        return calendar.timegm(time.localtime(utc_seconds)[:6])
    finally:
        os.environ["TZ"] = old if old is not None else "UTC"
        time.tzset()


def clock_sets(a):
    """The seconds of every setting of the simulated clock."""
    try:
        return [int(l.split()[0]) for l in a.read("/sim/clock").splitlines() if l.strip()]
    except FileNotFoundError:
        return []
