#!/usr/bin/env python3
"""Checks the chunks of a unity build (cmake -DAPPLIANCE_UNITY_BUILD=ON) for
sources that would change meaning by sharing one: a name of file scope (an
anonymous namespace, a static, a macro of the source file) in one source
that a later source of the same chunk also names would be seen there, and
overload resolution could pick it silently. Also a `using namespace` at
file scope, which reaches every later source.

    tools/build/unity_check.py <build dir>

Prints each finding as "chunk: earlier.cpp name later.cpp" and exits 1 when
there is one; the source to add to cmake/unity_skip.txt is the later one."""
import glob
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


def main():
    build = sys.argv[1]
    findings = []
    for chunk in sorted(glob.glob(os.path.join(build, "**", "Unity", "unity_*.cxx"), recursive=True)):
        with open(chunk) as f:
            sources = re.findall(r'#include "([^"]+)"', f.read())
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
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
