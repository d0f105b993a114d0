#!/usr/bin/env bash
# Rebuilds the seed images of fuzz_iso_walk in corpus/fuzz_iso_walk (needs xorriso). Each seed
# is a small ISO 9660 image from its sector 16 on, as the target takes it. Regression inputs
# kept in the same folder (named crash-*, timeout-*, leak-*) are left alone.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/corpus/fuzz_iso_walk"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p tree/Docs/Sub "tree/Long Directory Name" tree/a/b/c/d/e/f/g/h/i
printf 'hello\n' >tree/README.TXT
printf 'x\n' >"tree/Long Directory Name/a file with a long name.text"
printf 'y\n' >tree/Docs/Sub/notes.md
printf 'z\n' >tree/a/b/c/d/e/f/g/h/i/deep.txt
printf '#!/bin/sh\n' >tree/run.sh
chmod 755 tree/run.sh
touch -d '2001-02-03 23:30:00' tree/README.TXT

make() {
  local name=$1
  shift
  xorriso -as mkisofs -quiet -no-pad "$@" -o "$name.iso" tree >/dev/null 2>&1
  tail -c +$((16 * 2048 + 1)) "$name.iso" >"$out/seed-$name.iso"
}

make plain
make joliet -J
make rockridge -R
make both -J -R -joliet-long
make relocated -R -rr_reloc_dir rr_moved
ls -l "$out"
