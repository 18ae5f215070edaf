"""The browser suite of the web interface: Debian's Chromium driven by
Selenium (chromedriver given explicitly, so nothing is fetched), in the
peer namespace, against the appliance binary in its namespace with the
build's romfs. Screenshots go to $SHOT_DIR (build/<flavour>/screenshots)."""

import importlib.util
import os
import re
import shutil
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "web"))

# The namespaces and the appliance of the web suite, loaded under another
# name than this conftest.
_spec = importlib.util.spec_from_file_location("web_conftest", os.path.join(SOURCE, "tests", "e2e", "web", "conftest.py"))
_web = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_web)
Namespaces, SANITIZER_MARKS = _web.Namespaces, _web.SANITIZER_MARKS

APP = "http://198.18.0.2"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"


def page_rows():
    rows = []
    with open(os.path.join(SOURCE, "src", "nqzthreads", "jvd", "pages.def"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r'PAGE\("([^"]+)",\s*(\d+),\s*(0x[0-9a-fA-F]+),\s*(\w+)\)\s*(?://\s*(.*))?', line)
            if m:
                rows.append((m.group(1), int(m.group(2)), int(m.group(3), 16), m.group(4), m.group(5) or ""))
    return rows


def romfs_dir():
    return os.environ.get("BUILD_ROMFS", "")


@pytest.fixture(scope="module")
def namespaces():
    ns = Namespaces()
    ns.up()
    yield ns
    ns.down()


@pytest.fixture(scope="module")
def appliance_of(namespaces, tmp_path_factory):
    """appliance_of(model, params) -> a running Appliance; all stop at the
    end of the module with exit code 0 and no sanitizer report."""
    from appliance import Appliance, appliance_binary
    binary = appliance_binary()
    if not binary or not romfs_dir():
        pytest.skip("APPLIANCE_BINARY or BUILD_ROMFS not given")
    made = []

    def start(model=295, params=None):
        for a in made:
            a.stop()
        root = str(tmp_path_factory.mktemp("root"))
        a = Appliance(namespaces, root, binary, model=model, params=params, romfs=romfs_dir())
        made.append(a)
        return a.start()

    yield start
    for a in made:
        if a.proc is None:
            continue
        rc = a.stop()
        out = a.output()
        assert rc == 0, out[-3000:]
        assert not [m for m in SANITIZER_MARKS if m in out], out[-6000:]


@pytest.fixture(scope="module")
def browser(namespaces):
    if not (os.access(CHROMEDRIVER, os.X_OK) and os.access(CHROMIUM, os.X_OK)):
        pytest.skip("chromium and chromium-driver not installed")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="chromium.")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-quic", "--window-size=1280,900", "--user-data-dir=" + profile):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    opts.set_capability("unhandledPromptBehavior", "ignore")
    drv = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    drv.set_page_load_timeout(30)
    yield drv
    drv.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def shots():
    d = os.environ.get("SHOT_DIR") or tempfile.mkdtemp(prefix="shots.")
    os.makedirs(d, exist_ok=True)
    return d


@pytest.fixture
def downloads(browser, tmp_path):
    """An empty directory that takes the browser's downloads. Set through
    DevTools: a profile's download directory preference would hold back
    certificates and requests as file types a fresh profile has no
    history to vouch for."""
    d = str(tmp_path / "downloads")
    os.makedirs(d)
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": d})
    return d


def limit(seconds):
    """A time limit, stretched for the sanitizer builds."""
    return seconds * float(os.environ.get("APPLIANCE_E2E_SLOWDOWN", "1"))


def enter_account(browser, name):
    """Puts the account name into the login form: chosen from its list
    when the form offers the accounts, typed otherwise. False when the
    list does not offer it."""
    field = browser.find_element("name", "name")
    if field.tag_name != "select":
        field.clear()
        field.send_keys(name)
        return True
    from selenium.webdriver.support.ui import Select
    choice = Select(field)
    if name not in [o.text for o in choice.options]:
        return False
    choice.select_by_visible_text(name)
    return True

