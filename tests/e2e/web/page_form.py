"""A page's own form as a browser sends it: the fields of the first form
(or the form posting to a given action) in page order, each input with
its value (a check box or radio button only when checked) and each select
with its selected option; the clicked button's
name and value come last."""

import html
import re


def _attrs(text):
    return dict((k, html.unescape(v)) for k, v in re.findall(r'([\w-]+)="([^"]*)"', text))


def page_fields(page, action=None):
    """(action, [(name, value), ...]) of the page's form."""
    for m in re.finditer(r"<form ([^>]*)>(.*?)</form>", page, re.S):
        target = _attrs(m.group(1)).get("action", "")
        if action is not None and target != action:
            continue
        fields = []
        for f in re.finditer(r"<input ([^>]*)>|<select ([^>]*)>(.*?)</select>", m.group(2), re.S):
            if f.group(1) is not None:
                a = _attrs(f.group(1))
                if "name" in a and a.get("type") not in ("submit", "button", "file"):
                    if a.get("type") in ("checkbox", "radio") and not re.search(r"\bchecked\b", f.group(1)):
                        continue
                    fields.append((a["name"], a.get("value", "")))
            else:
                a = _attrs(f.group(2))
                chosen = re.search(r'<option value="([^"]*)"\s*selected', f.group(3))
                first = re.search(r'<option value="([^"]*)"', f.group(3))
                fields.append((a["name"], (chosen or first).group(1) if (chosen or first) else ""))
        return target, fields
    raise AssertionError("no form%s in the page" % ("" if action is None else " for " + action))


def filled(fields, values, button=None):
    """The fields with the given values put in; the button (name, value)
    last, as the browser sends the one that was clicked."""
    out = [(n, values.get(n, v)) for n, v in fields]
    missing = set(values) - set(n for n, _ in out)
    assert not missing, missing
    if button:
        out.append(button)
    return out
