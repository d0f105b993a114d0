#!/usr/bin/env bash
# Installs the build into a temporary prefix, then runs the installed program and reads the
# installed manual page.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/kestan"
test -f "$prefix/share/man/man1/kestan.1.gz"
test -f "$prefix/share/doc/kestan/copyright"

# -h is no switch: the banner and the usage text, status 99.
status=0
output=$("$prefix/bin/kestan" -h) || status=$?
test "$status" -eq 99
grep -q '^Usage:$' <<<"$output"

# The installed program summarizes a directory.
tree=$(mktemp -d)
trap 'rm -rf "$prefix" "$tree"' EXIT
printf 'hello\n' >"$tree/a.txt"
report=$(cd "$tree" && KESTANCHARSET=cp437 "$prefix/bin/kestan" -P -RT)
grep -q 'A.TXT\|1' <<<"$report"

if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$prefix/share/man/man1/kestan.1.gz" 2>&1 | grep -q 'KESTANDRIVES'
fi
echo "install test passed"
