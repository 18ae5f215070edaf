#!/usr/bin/env python3
"""scripts/check-param-keys on small trees: which calls with a key text it
finds, and which uses of a key's text it leaves alone."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..'))
CHECK = os.path.join(ROOT, 'scripts', 'check-param-keys')

# (folder, source line, found)
CASES = [
    ('src', 'bool on = paramOn("monitoring");', True),
    ('src', 'long v = paramInt(\n    "life", 0, 5);', True),
    ('src', 'paramSet("usb_owner_", text, port);', True),           # a family's key
    ('src', 'std::string o = paramText("usb_owner_3");', True),     # a member's key
    ('src', 'Param* p = paramTable().ref("sys_name");', True),
    ('src', 'Param* p = table.find("ip_addr");', True),
    ('src', 'storeQuietly("protection", "off");', True),            # any helper in the product
    ('bench', 'paramSet("dsv_pkkey_", key, 1);', True),
    ('tests', 'ASSERT_TRUE(paramSet("sys_name", "box"));', True),
    ('tests', 'EXPECT_EQ(t.ref("relay_eves"), nullptr);', True),
    ('src', 'bool on = paramOn(pk::monitoring);', False),
    ('src', 'paramText(key, i);', False),                           # a key from outside
    ('src', 'if (line.find("ntp_done") != npos) {}', False),        # a text search
    ('src', 'changed.push_back("ip_addr");', False),
    ('src', 'LOGF_INFO("wifi", kLogConsole, "up");', False),         # a log line's source
    ('src', 'new PInt("relay_eves", 0, 0, nullptr, 0);', False),    # an object's name
    ('src', 'paramOn("no_such_key");', False),                      # not a parameter's key
    ('src', 'paramText("usb_owner_99");', False),                   # outside the family
    ('tests', 'EXPECT_EQ(savedParam("sys_name"), "box");', False),  # the file's text
    ('tests', 'Custom::paramText("language", 1, buf, n);', False),  # a template's key text
]

# A file's own helper that takes a key: (folder, file, line of the finding
# or None). A text literal in the key's place is a finding, a known key or
# not (a handle-taking helper would not build with it either).
HELPERS = [
    ('src', 'std::string text(PTable& t, const ParamKey<PCharP>& key);\n'
            'std::string text(PTable& t, const ParamKey<PCharP>& key)\n{\n    return "";\n}\n'
            'void f(PTable& t)\n{\n    text(t, "no_such_key");\n}\n', 8),
    ('src', 'std::string text(PTable& t, const char* key)\n{\n    Param* p = t.find(key);\n    return "";\n}\n'
            'void f(PTable& t)\n{\n    text(t, "sys_name");\n}\n', 8),
    ('src', 'void lineIfSet(Buf& b, const char* label, const char* key)\n{\n    paramText(key);\n}\n'
            # the call's first line
            'void f(Buf& b)\n{\n    lineIfSet(b,\n              "Host name", "sys_name");\n}\n', 7),
    ('bench', 'long value(const char* key) { return paramInt(key); }\n'
              'void f()\n{\n    value("no_such_key");\n}\n', 4),
    # the label's place is not the key's; a handle in the key's place
    ('src', 'void lineIfSet(Buf& b, const char* label, const ParamKey<PCharP>& key)\n{\n}\n'
            'void f(Buf& b)\n{\n    lineIfSet(b, "Host name", pk::sys_name);\n}\n', None),
    # a text that goes to a map, not to a parameter
    ('src', 'std::string opt(const Options& o, const char* key)\n{\n    auto it = o.find(key);\n    return "";\n}\n'
            'void f(const Options& o)\n{\n    opt(o, "model");\n}\n', None),
    # a text that is only compared
    ('src', 'bool isLed(const char* key)\n{\n    return !std::strcmp(key, "snmpv1");\n}\n'
            'void f()\n{\n    isLed("no_such_key");\n}\n', None),
    # helpers in tests read files and pages by key text
    ('tests', 'std::string value(const char* key) { return paramText(key); }\n'
              'void f()\n{\n    value("no_such_key");\n}\n', None),
]


class CheckParamKeys(unittest.TestCase):
    def run_check(self, folder, source):
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, folder))
            with open(os.path.join(tree, folder, 'x.cpp'), 'w') as f:
                f.write('void f()\n{\n    %s\n}\n' % source)
            return subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)

    def test_cases(self):
        for folder, source, found in CASES:
            with self.subTest(folder=folder, source=source):
                r = self.run_check(folder, source)
                self.assertEqual(r.returncode, 1 if found else 0, r.stdout)
                if found:
                    self.assertIn('%s/x.cpp:3:' % folder, r.stdout.replace('\n    ', ' '))

    def test_helpers(self):
        for folder, source, line in HELPERS:
            with self.subTest(folder=folder, source=source):
                with tempfile.TemporaryDirectory() as tree:
                    os.makedirs(os.path.join(tree, folder))
                    with open(os.path.join(tree, folder, 'x.cpp'), 'w') as f:
                        f.write(source)
                    r = subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0 if line is None else 1, r.stdout)
                if line is not None:
                    self.assertIn('%s/x.cpp:%d:' % (folder, line), r.stdout)

    def test_this_checkout_is_clean(self):
        r = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == '__main__':
    unittest.main()
