import subprocess, re
from test_pages import ACCOUNTS
def test_dbg(appliance_of, tmp_path):
    app = appliance_of(295, ACCOUNTS)
    jar = str(tmp_path / "jar")
    p = subprocess.run(["curl", "-s", "-c", jar, "-d", "action=set&name=USB Manager&pwd=secret-pass-2", "http://198.18.0.2/index.html"], capture_output=True)
    p = subprocess.run(["curl", "-s", "-b", jar, "http://198.18.0.2/start.html"], capture_output=True, text=True)
    print(re.findall(r'<article.*?</article>', p.stdout, re.S)[:3])
    print(re.findall(r'<nav.*?</nav>', p.stdout, re.S))
    assert 0
