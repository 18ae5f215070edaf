"""Template pages end to end: the appliance binary in the appliance
namespace, curl in the peer namespace. The redirector to HTTPS while plain
HTTP is not allowed, HEAD on a template page, and the exit page."""

from conftest import curl
from test_access import get, login, ADMIN_PWD

HTTPS = "https://198.18.0.2"


def test_plain_http_gets_the_redirector_when_not_allowed(appliance):
    app = appliance(params={"http_allowed": "off"})
    status, head, body = get("/contact.html")
    assert status.startswith("HTTP/1.1 200"), status
    assert (b'<meta http-equiv="refresh" content="3; '
            b'url=https://198.18.0.2/start_en.html"/>') in body, body
    assert b"contact" not in body
    # Over HTTPS the page itself.
    rc, body, err = curl(HTTPS + "/contact.html")
    assert rc == 0, err
    assert body == b"<html><body>contact</body></html>\n"
    assert app.alive()


def test_plain_http_serves_the_page_when_allowed(appliance):
    appliance(params={"http_allowed": "on"})
    status, head, body = get("/contact.html")
    assert status.startswith("HTTP/1.1 200"), status
    assert body == b"<html><body>contact</body></html>\n"


def test_head_of_a_template_page_has_no_body(appliance):
    appliance()
    rc, body, err = curl("-v", "-I", "http://198.18.0.2/contact.html")
    assert rc == 0, err
    assert body.startswith(b"HTTP/1.1 200"), body
    assert body.endswith(b"\r\n\r\n"), body
    assert b"<html>" not in body


def test_exit_ends_the_session_and_shows_the_login(appliance, tmp_path):
    appliance(params={"sessKeys": "on", "admin_pwd": ADMIN_PWD})
    jar = str(tmp_path / "jar")
    status, head = login(jar)
    assert "set-cookie" in head, status
    status, head, body = get("/exit.html", "-b", jar)
    assert status.startswith("HTTP/1.1 200"), status
    assert b"login" in body, body
    # The session is gone: the next page asks for the login again.
    status, head, _ = get("/start.html", "-b", jar)
    assert status.startswith("HTTP/1.1 302"), status
    assert head["location"] == "/index.html"
    status, head, _ = get("/exit.html", "-b", jar)
    assert status.startswith("HTTP/1.1 302"), status
    assert head["location"] == "/index.html"
