#!/usr/bin/env bash
# Renders one manual page as man(1) shows it, at 80 columns, with all groff warnings on;
# the page passes when rendering succeeds, warns about nothing and has the sections every
# page has, and the named extra ones.
#   man_test.sh PAGE [SECTION...]
set -euo pipefail
page=$1
shift
command -v man >/dev/null || { echo "man is not available"; exit 77; }
[ -f "$page" ] || { echo "FAIL: $page does not exist" >&2; exit 1; }

warnings=$(MANROFFSEQ='' MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    { echo "FAIL: man -l $page failed: $warnings" >&2; exit 1; }
if [ -n "$warnings" ]; then
    echo "FAIL: $page renders with warnings:" >&2
    echo "$warnings" >&2
    exit 1
fi
text=$(MANROFFSEQ='' MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION EXAMPLES "SEE ALSO" "$@"; do
    grep -q "^$section\$" <<<"$text" || { echo "FAIL: $page has no $section section" >&2; exit 1; }
done
echo "ok: $page"
