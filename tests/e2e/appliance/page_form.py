"""A page's own form as a browser sends it, posted with curl from the peer
namespace: every field in page order, a radio button or check box only when
checked, a select's chosen option (else its first)."""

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


def login(a, name, password):
    """The login page's form as the browser posts it (action, name, pwd):
    the answer's head and body."""
    return curl(a, "-i", "--data-urlencode", "action=set",
                "--data-urlencode", "name=" + name,
                "--data-urlencode", "pwd=" + password, "http://%s/index.html" % cf.APP_IP)


def login_opened(answer):
    """Whether a login answer opened a session: its key set, the start page next."""
    return "SessKey=" in answer and "/start.html" in answer


def status(a, path):
    """The HTTP status of a GET of path."""
    return curl(a, "-o", "/dev/null", "-w", "%{http_code}", "http://%s%s" % (cf.APP_IP, path))


def page_fields(text, form=0):
    """The fields of the page's form number form (from 0), in page order."""
    body = re.findall(r"<form[^>]*>(.*?)</form>", text, re.S)[form]
    fields = []
    for m in re.finditer(r'<input ([^>]*)>|<select ([^>]*)>(.*?)</select>', body, re.S):
        attrs = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1) if m.group(1) is not None else m.group(2)))
        if "name" not in attrs:
            continue
        if m.group(1) is not None:
            if attrs.get("type") in ("radio", "checkbox") and not re.search(r"\bchecked\b", m.group(1)):
                continue
            fields.append((attrs["name"], html.unescape(attrs.get("value", ""))))
        else:
            # The chosen option, else the first, as the browser sends it.
            chosen = (re.search(r'<option value="([^"]*)"\s*selected', m.group(3))
                      or re.search(r'<option value="([^"]*)"', m.group(3)))
            fields.append((attrs["name"], html.unescape(chosen.group(1)) if chosen else ""))
    return fields


def post(a, path, wanted, form=None):
    """The page's form (the first that has every field of wanted, or number
    form) with the values of wanted (text or bytes) in place; the page's
    answer."""
    url = "http://%s%s" % (cf.APP_IP, path)
    page = curl(a, url)
    if form is None:
        count = len(re.findall(r"<form[^>]*>", page))
        form = next((i for i in range(count)
                     if all(k in [n for n, _ in page_fields(page, i)] for k in wanted)), 0)
    fields = [(n, wanted.get(n, v)) for n, v in page_fields(page, form)]
    names = [n for n, _ in fields]
    assert fields[0] == ("action", "set") and all(k in names for k in wanted), fields
    return curl(a, "--data-binary", urllib.parse.urlencode(fields), url)
