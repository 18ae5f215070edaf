#!/usr/bin/env python3
"""Every page template, rendered through tplrender for models 295, 287 and
306 in English and French, gives the same bytes as the engine gave when the
digests in tests/fixtures/web/rendered_pages.sha256 were taken: a change of
the template engine (its walk, cache or look-ups) must not change a page.

A template or catalogue change changes pages on purpose: render the pages
with the engine before the change and again after it (RENDER_DIGEST_WRITE=1
writes the digest file from the current build) and compare the two.

TPLRENDER and BUILD_ROMFS (environment) name the renderer and the build's
romfs (templates and compiled catalogues); without them the test is skipped."""
import concurrent.futures
import hashlib
import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
DIGESTS = os.path.join(ROOT, 'tests', 'fixtures', 'web', 'rendered_pages.sha256')
TPLRENDER = os.environ.get('TPLRENDER', '')
BUILD_ROMFS = os.environ.get('BUILD_ROMFS', '')
MODELS = ('295', '287', '306')
LANGS = ('en', 'fr')


def pages(romfs):
    base = os.path.join(romfs, 'templates')
    out = []
    for top, _, files in os.walk(base):
        for f in files:
            if f.endswith('.html'):
                out.append('/' + os.path.relpath(os.path.join(top, f), base))
    return sorted(out)


def render(romfs, model, lang, path):
    cmd = [TPLRENDER, '--root', romfs, '--product', os.path.join(ROOT, 'tests', 'fixtures', 'product', model),
           '--vars', os.path.join(HERE, 'pagevars.txt'), '--lang', lang, path]
    r = subprocess.run(cmd, capture_output=True, timeout=60)
    return r.returncode, hashlib.sha256(r.stdout).hexdigest()


def render_all(romfs):
    jobs = [(m, l, p) for m in MODELS for l in LANGS for p in pages(romfs)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        done = {k: pool.submit(render, romfs, *k) for k in jobs}
        return {k: f.result() for k, f in done.items()}


def read_digests():
    out = {}
    with open(DIGESTS, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            model, lang, path, rc, digest = line.split()
            out[(model, lang, path)] = (int(rc), digest)
    return out


@unittest.skipUnless(TPLRENDER and os.access(TPLRENDER, os.X_OK) and BUILD_ROMFS and os.path.isdir(BUILD_ROMFS),
                     'tplrender or the build romfs missing')
class RenderedPagesUnchanged(unittest.TestCase):
    def test_every_page_in_en_and_fr_gives_the_recorded_bytes(self):
        now = render_all(BUILD_ROMFS)
        if os.environ.get('RENDER_DIGEST_WRITE') == '1':
            with open(DIGESTS, 'w', encoding='utf-8') as f:
                f.write('# model lang page exit-code sha256 (render_digest_test.py)\n')
                for (model, lang, path), (rc, digest) in sorted(now.items()):
                    f.write('%s %s %s %d %s\n' % (model, lang, path, rc, digest))
            return
        recorded = read_digests()
        self.assertEqual(sorted(now), sorted(recorded), 'the set of pages changed')
        for key in sorted(now):
            with self.subTest(page=key):
                self.assertEqual(now[key], recorded[key])


if __name__ == '__main__':
    unittest.main()
