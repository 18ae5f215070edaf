"""A page of a feature or a port the model does not have answers 404 like
any unknown page; the pages it has answer 200 (the whole appliance, curl
from the peer namespace)."""

from page_form import status


def test_AbsentPageNotFound_20_ports(appliance):
    a = appliance(model=295)
    for path in ("/security/usbport0.html", "/security/usbport21.html", "/security/usbpsec21.html",
                 "/security/showforg4294967297.html", "/nosuch.html"):
        assert status(a, path) == "404", path
    for path in ("/security/usbport1.html", "/security/usbport20.html", "/device/port.html"):
        assert status(a, path) == "200", path


def test_AbsentPageNotFound_2_ports_no_relay(appliance):
    a = appliance(model=1000)
    for path in ("/device/relay.html", "/security/usbport3.html", "/security/usbport21.html"):
        assert status(a, path) == "404", path
    assert status(a, "/security/usbport2.html") == "200"
