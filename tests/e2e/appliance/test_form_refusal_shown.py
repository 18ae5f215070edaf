"""A refused form value is named with the reason on the page, in the
catalogue's words, and the form's other fields are saved (the whole
appliance, its pages posted as they send their forms)."""

import conftest as cf
from conftest import wait_until
from page_form import post


def test_FormRefusalShown_field_and_reason_others_saved(appliance):
    a = appliance()
    cases = [
        ("/device/port.html", {"dsv_heartbeat": "1801", "dsv_hide": "on"}, "dsv_hide", "on",
         "Not saved: Keep-alive interval (seconds) needs a number from 0 to 1800."),
        ("/network/dns.html", {"dns_primary": "999.1.1.1", "dns_secondary": "198.18.0.53"}, "dns_secondary",
         "198.18.0.53", "Not saved: Primary name server is not a valid address."),
        ("/network/bonjour.html", {"bonjour_name": "Lab\x07Box"}, None, None,
         "Not saved: Bonjour name holds a control character or text that is not UTF-8."),
    ]
    for path, wanted, kept, value, message in cases:
        before = a.params()
        text = post(a, path, wanted)
        assert message in text, text[-3000:]
        if kept:
            assert "Parameters have been changed." in text, text[-3000:]
            assert wait_until(lambda: a.params().get(kept) == value, cf.limit(10)), a.params()
        refused = next(k for k in wanted if k != kept)
        assert a.params().get(refused) == before.get(refused)
    # The same page in German.
    text = post(a, "/device/port_de.html", {"dsv_heartbeat": "-1"})
    assert "Nicht gespeichert: Keep-Alive-Intervall (Sekunden) braucht eine Zahl von 0 bis 1800." in text, text[-3000:]
