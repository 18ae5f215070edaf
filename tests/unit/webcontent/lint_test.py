#!/usr/bin/env python3
"""Lint of the web templates: the file layout the dispatcher expects, the
template syntax the engine reads, and, through tplrender, every page as it
is served to models 295, 287 and 306: no token or translation mark left,
no overrun, valid HTML (tidy), form fields the handlers know, and form
bodies under the request limit.

TPLRENDER (environment) names the renderer; without it the render checks
are skipped."""
import concurrent.futures
import html.parser
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..'))
TEMPLATES = os.path.join(ROOT, 'romfs', 'templates')
HERE = os.path.dirname(os.path.abspath(__file__))
TPLRENDER = os.environ.get('TPLRENDER', '')
BUILD_ROMFS = os.environ.get('BUILD_ROMFS', '')

RAW_TYPES = ('.css', '.js', '.png', '.gif', '.jpg', '.txt')
TEMPLATE_TYPES = ('.html', '.inc')
# Rows answered by a handler with another page or a stream, never with a
# template of their own.
NOT_TEMPLATES = {'soSimple', '/exit.html', '/maintenance/updatecheck.html', '/info/wload'}
# Pages only handlers show (show_page, wait_page, redirector).
SHOWN_PAGES = {'/wait4.html', '/redirector.html'}
# The table's name with '*' is never served with a text type; the licence
# lies under the plain name (row 0, a raw file).
LICENCE_PLAIN = {'/licences/wpasupplicant.txt*': '/licences/wpasupplicant.txt'}
# Field names of the handlers that are not parameter keys.
HANDLER_FIELDS = {'action', 'name', 'pwd', 'cold', 'disconnect', 'scan', 'clear', 'now', 'checknow', 'delCer',
                  'delFor', 'delMim', 'delete_ca', 'delReq', 'sub_cert', 'sub_req', 'RSAbits', 'no', 'eap', 'file'}
HANDLER_PATTERNS = (r'[01]EAP_\d+', r'self_[a-z_]+', r'MoniFlag_\d+')
BODY_LIMIT = 7 * 1024
# Pages a model offers only with a feature (test: the menu entry's guard).
FEATURE_PAGES = {
    'network/wlan.html': ('WLAN',), 'network/email.html': ('EMAIL',), 'device/notify.html': ('EMAIL',),
    'device/relay.html': ('RELAY',), 'network/ipvlan.html': ('IPVLAN',),
    # WebDAV, monitoring and syslog: the full-featured models only.
    'device/monitor.html': ('MONI',), 'network/servers.html': ('MONI',),
}
MODELS = {'295': {'EMAIL', 'IPVLAN', 'MONI'}, '287': {'EMAIL', 'IPVLAN', 'RELAY', 'MONI'},
          '306': {'EMAIL', 'IPVLAN', 'WLAN'}}


def read(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def page_rows():
    rows = []
    for line in read(os.path.join(ROOT, 'src', 'nqzthreads', 'jvd', 'pages.def')).splitlines():
        m = re.match(r'PAGE\("([^"]+)",\s*(\d+),\s*(0x[0-9a-fA-F]+),\s*(\w+)\)', line)
        if m:
            rows.append((m.group(1), int(m.group(2)), int(m.group(3), 16), m.group(4)))
    return rows


def template_rows():
    return [p for p, _, flags, _ in page_rows()
            if not flags & 1 and p not in NOT_TEMPLATES and not p.endswith('.cgi')]


def all_files():
    for dirpath, dirnames, filenames in os.walk(TEMPLATES):
        dirnames.sort()
        for n in sorted(dirnames + filenames):
            yield os.path.join(dirpath, n)


def template_files():
    return [f for f in all_files() if f.endswith(TEMPLATE_TYPES)]


def rel(path):
    return '/' + os.path.relpath(path, TEMPLATES)


def param_defs():
    """key -> (class, max text length or None, max number or None); families expanded."""
    out = {}
    for line in read(os.path.join(ROOT, 'include', 'platform', 'paramdefs.def')).splitlines():
        m = re.match(r'PARAM\((\w+),\s*"?(\w+)"?,\s*(\d+),\s*(\d+),(.*)\)\s*$', line)
        if not m:
            continue
        cls, key, first, last, rest = m.group(1), m.group(2), int(m.group(3)), int(m.group(4)), m.group(5)
        length = re.search(r'LENGTH\(\s*\d+,\s*(\d+)\)', rest)
        rng = re.search(r'RANGE\(\s*-?\d+,\s*(-?\d+)\)', rest)
        info = (cls, int(length.group(1)) if length else None, int(rng.group(1)) if rng else None)
        if first == 0 and last == 0:
            out[key] = info
        else:
            for i in range(first, last + 1):
                out[key + str(i)] = info
    return out


class FileLayout(unittest.TestCase):
    def test_every_template_row_has_its_file(self):
        for path in template_rows() + sorted(SHOWN_PAGES):
            with self.subTest(row=path):
                self.assertTrue(os.path.isfile(TEMPLATES + LICENCE_PLAIN.get(path, path)), path)

    def test_raw_rows_under_licences_have_their_file(self):
        for path, _, flags, handler in page_rows():
            if path.startswith('/licences/'):
                with self.subTest(row=path):
                    self.assertTrue(os.path.isfile(TEMPLATES + LICENCE_PLAIN.get(path, path)))

    def test_every_page_file_can_be_requested(self):
        # A ".html" outside the table is 404; only handlers show the others.
        known = set(template_rows()) | SHOWN_PAGES
        for f in all_files():
            if f.endswith('.html'):
                with self.subTest(file=rel(f)):
                    self.assertIn(rel(f), known)

    def test_file_names_keep_the_contract(self):
        for f in all_files():
            name = os.path.basename(f)
            with self.subTest(file=rel(f)):
                self.assertNotRegex(name, r'\s', 'blank in a name')
                # "_" + two characters, the first not a digit, before a '.' or
                # at the end: the dispatcher strips it as a language suffix.
                self.assertNotRegex(name, r'_[^0-9][^.](\.|$)', 'looks like a language suffix')
                if os.path.isfile(f):
                    self.assertTrue(name.endswith(RAW_TYPES + TEMPLATE_TYPES), 'not a raw type nor a template')

    def test_language_suffix_rule_is_what_the_check_applies(self):
        # The table of names the rule must catch and must let through.
        rule = re.compile(r'_[^0-9][^.](\.|$)')
        for name, caught in (('btn_ok.css', True), ('arrow_up.png', True), ('start_de.html', True),
                             ('x_ab', True), ('port_access.html', False), ('usb_12.png', False),
                             ('a_b.css', False), ('img_top3.png', False)):
            with self.subTest(name=name):
                self.assertEqual(bool(rule.search(name)), caught)


class TemplateSyntax(unittest.TestCase):
    def sources(self):
        for f in template_files():
            yield rel(f), read(f)

    def test_translation_marks_are_whole_texts(self):
        for name, text in self.sources():
            for m in re.finditer(r'M[Ll]\(', text):
                with self.subTest(file=name, at=text[m.start():m.start() + 40]):
                    self.assertRegex(text[m.start():], r'^M[Ll]\("[^"\n]{1,254}"\)')

    def test_braces_open_only_tokens(self):
        # Outside script mode a '{' starts a token; one followed by white
        # space is copied. Anything else would be read as a token.
        for name, text in self.sources():
            plain = re.sub(r'<script [^>]*>.*?</script', '', text, flags=re.S)
            for m in re.finditer(r'\{(.)', plain):
                with self.subTest(file=name, at=plain[m.start():m.start() + 30]):
                    self.assertRegex(m.group(1), r'[A-Za-z.\[#?~$_\-\s]')

    def test_no_escape_character_and_no_inline_script(self):
        for name, text in self.sources():
            with self.subTest(file=name):
                self.assertNotIn('\\', text)
                for m in re.finditer(r'<script\b([^>]*)>(.*?)</script>', text, re.S):
                    self.assertEqual(m.group(2).strip(), '', 'scripts belong in /js/')

    def test_no_outside_resources_and_every_local_one_exists(self):
        refs = []
        for name, text in self.sources():
            refs += [(name, r) for r in re.findall(r'(?:href|src)="([^"#{]*)"', text)]
        css = read(os.path.join(TEMPLATES, 'css', 'style.css'))
        refs += [('css/style.css', r) for r in re.findall(r'url\("?([^")]+)"?\)', css)]
        for name, r in refs:
            with self.subTest(file=name, ref=r):
                self.assertNotRegex(r, r'^(https?:)?//', 'outside resource')
                path = r.split('?')[0]
                if re.match(r'^/(css|js|img|licences)/', path):
                    self.assertTrue(os.path.isfile(TEMPLATES + path), 'missing ' + path)

    def test_forms_post_and_state_forms_carry_an_action(self):
        for name, text in self.sources():
            for m in re.finditer(r'<form\b([^>]*)>(.*?)</form>', text, re.S):
                attrs, body = m.group(1), m.group(2)
                with self.subTest(file=name, form=attrs.strip()):
                    self.assertIn('method="post"', attrs)
                    if 'multipart/form-data' in attrs:
                        # The file is the first field of an upload.
                        first = re.search(r'<(input|select|textarea)\b[^>]*name="', body)
                        self.assertIn('type="file"', body[first.start():body.index('>', first.start())])
                    else:
                        self.assertRegex(body, r'name="action" value="(set|bupnow|exportnow|cleanup)"')


class Field:
    def __init__(self, tag, attrs):
        self.tag = tag
        self.attrs = dict(attrs)
        self.options = []


class FormParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self.current = None
        self.select = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'form':
            self.current = {'attrs': a, 'fields': []}
            self.forms.append(self.current)
        elif self.current is not None and tag in ('input', 'select', 'textarea', 'button') and a.get('name'):
            f = Field(tag, attrs)
            self.current['fields'].append(f)
            if tag == 'select':
                self.select = f
        elif tag == 'option' and self.select is not None:
            self.select.options.append(a.get('value', ''))

    def handle_endtag(self, tag):
        if tag == 'form':
            self.current = None
        elif tag == 'select':
            self.select = None


def longest_body(fields, params):
    """Bytes of the largest body the form can send: every field at its
    longest value, free texts URL-encoded at three bytes a character."""
    total = 0
    radios = {}
    for f in fields:
        name = f.attrs['name']
        t = f.attrs.get('type', 'text' if f.tag == 'input' else f.tag)
        if t in ('radio',):
            radios[name] = max(radios.get(name, 0), len(f.attrs.get('value', '')))
            continue
        if t == 'file':
            continue
        if f.tag == 'select':
            n = max((len(o) for o in f.options), default=0)
        elif t in ('hidden', 'checkbox', 'submit') or f.tag == 'button':
            n = len(f.attrs.get('value', ''))
        elif t == 'number':
            n = len(f.attrs.get('max', '65535')) + 1
        else:
            n = int(f.attrs.get('maxlength', '255'))
            key = name[2:] if name.startswith('__') else name
            if params.get(key, ('PCharP',))[0] == 'PCharP':
                n *= 3
        total += len(name) + 1 + n + 1
    total += sum(len(k) + 2 + v for k, v in radios.items())
    return total


@unittest.skipUnless(TPLRENDER and os.access(TPLRENDER, os.X_OK), 'tplrender not built')
class RenderedPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.params = param_defs()
        cls.tmp = tempfile.mkdtemp(prefix='web_lint.')
        # The served tree: the build's romfs (catalogues compiled) or the sources.
        cls.romfs = BUILD_ROMFS if BUILD_ROMFS and os.path.isdir(BUILD_ROMFS) else os.path.join(ROOT, 'romfs')
        jobs = {}
        for model in MODELS:
            for f in template_files():
                r = rel(f)
                if r.endswith('.inc'):
                    continue
                need = FEATURE_PAGES.get(r[1:], ())
                if any(n not in MODELS[model] for n in need):
                    continue
                jobs[(model, r)] = (model, r, 'en')
        jobs[('295', '/start.html', 'de')] = ('295', '/start.html', 'de')
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            done = {k: pool.submit(cls.render, *a) for k, a in jobs.items()}
            cls.pages = {k: f.result() for k, f in done.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def render(cls, model, path, lang):
        cmd = [TPLRENDER, '--root', cls.romfs, '--product', os.path.join(ROOT, 'tests', 'fixtures', 'product', model),
               '--vars', os.path.join(HERE, 'pagevars.txt'), '--lang', lang, path]
        r = subprocess.run(cmd, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode('utf-8', 'replace'), r.stderr.decode('utf-8', 'replace')

    def each(self):
        for key, (rc, out, err) in sorted(self.pages.items()):
            yield key, rc, out, err

    def test_every_page_renders_whole(self):
        for key, rc, out, err in self.each():
            with self.subTest(page=key):
                self.assertEqual(rc, 0, err)
                self.assertNotIn('ERROR BUFFER OVERRUN', out)
                self.assertRegex(out, r'</html>\s*$')

    def test_no_token_or_translation_mark_is_left(self):
        for key, rc, out, err in self.each():
            with self.subTest(page=key):
                self.assertNotRegex(out, r'M[Ll]\(')
                left = re.findall(r'\{[A-Za-z.\[#?~$_\-][^{}\s]{0,60}\}', out)
                self.assertEqual(left, [])

    def test_tidy_finds_no_error(self):
        if not shutil.which('tidy'):
            self.skipTest('tidy not installed')
        for key, rc, out, err in self.each():
            with self.subTest(page=key):
                r = subprocess.run(['tidy', '-q', '-e', '--show-warnings', 'no'], input=out.encode(),
                                   capture_output=True)
                self.assertLess(r.returncode, 2, r.stderr.decode('utf-8', 'replace'))

    def test_form_fields_are_keys_or_handler_fields(self):
        for key, rc, out, err in self.each():
            p = FormParser()
            p.feed(out)
            for form in p.forms:
                for f in form['fields']:
                    name = f.attrs['name']
                    with self.subTest(page=key, field=name):
                        k = name[2:] if name.startswith('__') else name
                        known = (k in self.params or name in HANDLER_FIELDS
                                 or any(re.fullmatch(pat, name) for pat in HANDLER_PATTERNS))
                        self.assertTrue(known, name)

    def test_largest_form_body_stays_under_the_limit(self):
        for key, rc, out, err in self.each():
            p = FormParser()
            p.feed(out)
            for i, form in enumerate(p.forms):
                if form['attrs'].get('enctype') == 'multipart/form-data':
                    continue
                with self.subTest(page=key, form=i):
                    self.assertLess(longest_body(form['fields'], self.params), BODY_LIMIT)

    def test_german_page_shows_german_texts(self):
        rc, out, err = self.pages[('295', '/start.html', 'de')]
        self.assertIn('Gerätezeit', out)
        self.assertIn('Abmelden', out)


class BodyEstimate(unittest.TestCase):
    """The estimate the form check relies on."""
    def test_cases(self):
        params = {'sys_name': ('PCharP', 64, None), 'dsv_port': ('PInt', None, 65535)}
        def fields(html_text):
            p = FormParser()
            p.feed('<form>' + html_text + '</form>')
            return p.forms[0]['fields']
        for text, want in (
            ('<input name="sys_name" maxlength="64">', len('sys_name') + 2 + 64 * 3),
            ('<input type="number" name="dsv_port" max="65535">', len('dsv_port') + 2 + 6),
            ('<input type="radio" name="wifi" value="on"><input type="radio" name="wifi" value="off">', len('wifi') + 2 + 3),
            ('<select name="language"><option value="en"></option><option value="de"></option></select>', len('language') + 2 + 2),
            ('<input type="hidden" name="action" value="set">', len('action') + 2 + 3),
        ):
            with self.subTest(html=text):
                self.assertEqual(longest_body(fields(text), params), want)


if __name__ == '__main__':
    unittest.main()
