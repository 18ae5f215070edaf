#!/usr/bin/env python3
"""Checks the chunks of a unity build (cmake -DAPPLIANCE_UNITY_BUILD=ON) for
sources that would change meaning by sharing one: a name of file scope (an
anonymous namespace, a static, a macro of the source file) in one source
that a later source of the same chunk also names would be seen there, and
overload resolution could pick it silently. Also a `using namespace` at
file scope, which reaches every later source.

    tools/build/unity_check.py <build dir>

Prints each finding as "chunk: earlier.cpp name later.cpp" and exits 1 when
there is one; the source to add to cmake/unity_skip.txt is the later one.

A pass is remembered in <build dir>/unity_check.stamp with a digest of the
chunks and of every source's size and modification time: while neither
changed, the next call answers at once (ctags over every source takes half
a minute)."""
import glob
import hashlib
import json
import os
import re
import subprocess
import sys

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
FILE_KINDS = {"function", "variable", "class", "struct", "typedef", "enum",
              "enumerator", "union", "macro", "prototype"}


def strip_comments_and_strings(text):
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    return text


def file_scope_names(path):
    out = subprocess.run(
        ["ctags", "-o", "-", "--output-format=json", "--fields=+sKZf",
         "--c++-kinds=+pd", "--language-force=C++", path],
        capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or tag.get("kind") not in FILE_KINDS:
            continue
        scope = tag.get("scope", "")
        scope_kind = tag.get("scopeKind", "")
        anon = scope.startswith("__anon") and scope_kind == "namespace"
        if tag["kind"] == "macro" or anon or tag.get("file") is True and not scope:
            names.add(tag["name"])
    return names


def chunks_of(build):
    """Each chunk with the sources it includes, in their order."""
    out = []
    for chunk in sorted(glob.glob(os.path.join(build, "**", "Unity", "unity_*.cxx"), recursive=True)):
        with open(chunk) as f:
            out.append((chunk, re.findall(r'#include "([^"]+)"', f.read())))
    return out


def digest(chunks):
    """What a pass depends on: the chunks' lists and each source's state."""
    h = hashlib.sha256()
    with open(__file__, "rb") as f:
        h.update(f.read())
    for chunk, sources in chunks:
        h.update(("%s\n" % chunk).encode())
        for src in sources:
            try:
                st = os.stat(src)
                h.update(("%s %d %d\n" % (src, st.st_size, st.st_mtime_ns)).encode())
            except OSError:
                h.update(("%s missing\n" % src).encode())
    return h.hexdigest()


def main():
    build = sys.argv[1]
    chunks = chunks_of(build)
    stamp = os.path.join(build, "unity_check.stamp")
    state = digest(chunks)
    try:
        with open(stamp) as f:
            if f.read().strip() == state:
                return 0
    except OSError:
        pass
    findings = []
    for chunk, sources in chunks:
        seen = {}
        for src in sources:
            with open(src, errors="replace") as f:
                text = strip_comments_and_strings(f.read())
            used = set(IDENT.findall(text))
            for earlier, names in seen.items():
                for name in sorted(names & used):
                    findings.append("%s: %s %s %s" % (os.path.relpath(chunk, build), earlier, name, src))
            names = file_scope_names(src)
            if re.search(r"^using namespace ", text, re.M):
                names.add("using namespace")
                used.add("using namespace")
            seen[src] = names
    for line in findings:
        print(line)
    if findings:
        try:
            os.unlink(stamp)
        except OSError:
            pass
        return 1
    with open(stamp, "w") as f:
        f.write(state + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
