#!/bin/bash
# Renders the sample template with tplrender and compares the output:
#   tplrender_check.sh <tplrender> <source dir> <locale dir>
set -euo pipefail
tplrender=$1 src=$2 locale=$3
root=$(mktemp -d /tmp/tplrender_check.XXXXXX)
trap 'rm -rf "$root"' EXIT
ln -s "$src/tests/fixtures/web/tpl/templates" "$root/templates"
ln -s "$locale" "$root/locale"
fixture=$src/tests/fixtures/web/tpl
"$tplrender" --root "$root" --product "$src/tests/fixtures/product/295" --vars "$fixture/sample.vars" \
    --lang fr /sample.html > "$root/out.html"
diff -u "$fixture/sample_fr.expected" "$root/out.html"
# Usage errors and a missing template fail.
if "$tplrender" --root "$root" /sample.html 2>/dev/null; then echo "usage not refused"; exit 1; fi
if "$tplrender" --root "$root" --product "$src/tests/fixtures/product/295" /nosuch.html 2>/dev/null; then
    echo "missing template not refused"; exit 1
fi
echo ok
