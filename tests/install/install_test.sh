#!/usr/bin/env bash
# Installs the build into a temporary prefix, then runs the installed program and reads the
# installed manual page.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" --strip >/dev/null
test -x "$prefix/bin/kestan"
# Installed stripped: no symbol table left.
if command -v readelf >/dev/null; then
  ! readelf -S "$prefix/bin/kestan" | grep -q '\.symtab'
fi
test -f "$prefix/share/man/man1/kestan.1.gz"
test -f "$prefix/share/doc/kestan/copyright"

# -h is no switch: the banner and the usage text, status 99.
status=0
output=$("$prefix/bin/kestan" -h 2>/dev/null) || status=$?
test "$status" -eq 99
grep -q '^Usage:$' <<<"$output"

# --help and --version answer as on Linux.
"$prefix/bin/kestan" --help | grep -q 'man kestan'
"$prefix/bin/kestan" --version | grep -q "^kestan [0-9]"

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
