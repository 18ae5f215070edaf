#!/usr/bin/env python3
"""Message catalogues of the web interface: every .po compiles with
msgfmt --check, German translates every message of jvd.pot, the committed
jvd.pot is what the extractor makes of the tree, and no translation can
break out of an attribute value."""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..'))
LOCALE = os.path.join(ROOT, 'romfs', 'locale')
EXTRACT = os.path.join(ROOT, 'tools', 'catalogue', 'extract.py')


def entries(path):
    """(msgid, msgstr, fuzzy) of every entry but the header."""
    out = []
    with open(path, encoding='utf-8') as f:
        text = f.read()
    for block in text.split('\n\n'):
        m = re.search(r'^msgid ((?:".*"\n?)+)msgstr ((?:".*"\n?)+)', block, re.M)
        if not m:
            continue
        def join(q):
            return ''.join(re.findall(r'"((?:[^"\\]|\\.)*)"', q)).replace('\\"', '"').replace('\\n', '\n').replace('\\\\', '\\')
        mid, mstr = join(m.group(1)), join(m.group(2))
        if mid:
            out.append((mid, mstr, '#, fuzzy' in block and 'fuzzy' in block.split('msgid')[0]))
    return out


def language_keys():
    with open(os.path.join(ROOT, 'src', 'platform', 'paramlists.def'), encoding='utf-8') as f:
        text = f.read()
    body = text[text.index('LIST(languages)'):text.index('END_LIST(languages)')]
    return re.findall(r'ROW\("([^"]+)"', body)


def po_files():
    return sorted(f for f in os.listdir(LOCALE) if f.endswith('.po'))


class Catalogues(unittest.TestCase):
    def test_every_catalogue_compiles_with_check(self):
        for name in po_files():
            with self.subTest(po=name):
                r = subprocess.run(['msgfmt', '--check', '-o', '/dev/null', os.path.join(LOCALE, name)],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_catalogues_are_named_by_a_language_key(self):
        keys = language_keys()
        for name in po_files():
            with self.subTest(po=name):
                self.assertIn(name[:-3], keys)

    def test_every_shipped_language_translates_every_message(self):
        # A language ships complete or not at all: a half catalogue mixes
        # languages on one page.
        wanted = [mid for mid, _, _ in entries(os.path.join(LOCALE, 'jvd.pot'))]
        self.assertGreater(len(wanted), 0)
        self.assertIn('de.po', po_files())
        for lang in [f[:-3] for f in po_files()]:
            have = {mid: (s, fuzzy) for mid, s, fuzzy in entries(os.path.join(LOCALE, lang + '.po'))}
            missing = [mid for mid in wanted if mid not in have or not have[mid][0] or have[mid][1]]
            with self.subTest(lang=lang):
                self.assertEqual(missing, [], f'{lang}.po lacks {len(missing)} translations')

    def test_no_translation_holds_a_double_quote(self):
        # A translation may land inside an attribute value (ML("...")).
        for name in po_files():
            for mid, s, _ in entries(os.path.join(LOCALE, name)):
                with self.subTest(po=name, msgid=mid):
                    self.assertNotIn('"', s)

    def test_committed_template_is_what_the_tree_gives(self):
        r = subprocess.run([sys.executable, EXTRACT, '--root', ROOT, '--check'], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, 'romfs/locale/jvd.pot is stale; run tools/catalogue/extract.py\n'
                         + r.stdout[-4000:] + r.stderr[-2000:])


if __name__ == '__main__':
    unittest.main()
