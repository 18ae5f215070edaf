"""A page's own form as a browser sends it, posted with curl from the peer
namespace: every field in page order, a radio button or check box only when
checked, a select's chosen option."""

import html
import re
import subprocess
import urllib.parse

import conftest as cf


def curl(a, *args):
    r = subprocess.run(a.ns.exec_args(a.ns.peer, "curl", "-s", "--max-time", "30", *args),
                       capture_output=True, timeout=40)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode(errors="replace")


def status(a, path):
    """The HTTP status of a GET of path."""
    return curl(a, "-o", "/dev/null", "-w", "%{http_code}", "http://%s%s" % (cf.APP_IP, path))


def page_fields(text):
    form = text[text.index("<form"):text.index("</form>")]
    fields = []
    for m in re.finditer(r'<input ([^>]*)>|<select name="([^"]+)"[^>]*>(.*?)</select>', form, re.S):
        if m.group(1) is not None:
            attrs = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
            if "name" not in attrs:
                continue
            if attrs.get("type") in ("radio", "checkbox") and not re.search(r"\bchecked\b", m.group(1)):
                continue
            fields.append((attrs["name"], html.unescape(attrs.get("value", ""))))
        else:
            chosen = re.search(r'<option value="([^"]*)"\s*selected', m.group(3))
            fields.append((m.group(2), chosen.group(1) if chosen else ""))
    return fields


def post(a, path, wanted):
    """The page's form with the values of wanted (text or bytes) in place;
    the page's answer."""
    url = "http://%s%s" % (cf.APP_IP, path)
    fields = [(n, wanted.get(n, v)) for n, v in page_fields(curl(a, url))]
    names = [n for n, _ in fields]
    assert fields[0] == ("action", "set") and all(k in names for k in wanted), fields
    return curl(a, "--data-binary", urllib.parse.urlencode(fields), url)
