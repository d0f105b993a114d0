#!/usr/bin/env bash
# Runs two builds of the program on the benchmark trees and images with the same switches and
# compares their output byte for byte: what a change that must not alter the output is checked
# with. Exits non-zero when any pair differs (and shows the first differences).
#
#   bench/compare_outputs.sh OLD_BINARY NEW_BINARY [ROOT]     (ROOT defaults to /tmp/kbench)
#
# The trees come from make_tree.py and make_image.py (compare.py makes them when missing).
# Extra environment for the NEW binary only can be given in NEW_ENV (e.g. NEW_ENV=KESTANTHREADS=1).
set -uo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
root=${3:-/tmp/kbench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
runs=0

switch_sets=(
  "-P -RA"
  "-P -RT"
  "-P -RS"
  "-P -RN"
  "-P -R1"
  "-P -R2"
  "-PP"
  "-P -RA -CH -X*.TXT"
  "-P -RT -FN30C7S14O14D9H0Y0R0"
  "-P -O\"RD %F%\\n\""
  "-P -RN -O\"rmdir %P%\""
)

# One pair of runs; returns non-zero when they differ. Both run in the C locale, so that the
# character set is the same code page 437 whatever the machine running the script says.
run_pair() {  # label, environment, area, switches
  local label=$1 environment=$2 area=$3 switches=$4
  (cd "$work" && eval "env LC_ALL=C TZ=UTC $environment \"$old\" '$area' $switches" >old.out 2>old.err; echo "$?" >old.rc)
  (cd "$work" && eval "env LC_ALL=C TZ=UTC $environment ${NEW_ENV:-} \"$new\" '$area' $switches" >new.out 2>new.err; echo "$?" >new.rc)
  # A host volume's free space moves with whatever else the machine writes meanwhile.
  if [[ $label == *tree* ]]; then
    sed -i 's/^ *[0-9,]* bytes available on /(free space) bytes available on /' "$work/old.out" "$work/new.out"
  fi
  cmp -s "$work/old.out" "$work/new.out" && cmp -s "$work/old.rc" "$work/new.rc"
}

compare() {  # label, environment, area, switches
  runs=$((runs + 1))
  # The page header holds the time of the minute: a pair that straddles a minute is run again.
  if run_pair "$@" || run_pair "$@"; then
    echo "same    $1 $3 $4 ($(wc -c <"$work/old.out") bytes)"
  else
    local label=$1 area=$3 switches=$4
    echo "DIFFERS $label $area $switches"
    diff <(od -c "$work/old.out") <(od -c "$work/new.out") | head -20
    failures=$((failures + 1))
  fi
}

for preset in small large; do
  tree=$root/$preset/tree
  image=$root/$preset/tree.img
  [[ -d $tree ]] || continue
  for switches in "${switch_sets[@]}"; do
    compare "$preset tree" "KESTANDRIVES='D=$tree'" 'D:\' "$switches"
    [[ -f $image ]] && compare "$preset image" "KESTANDRIVES='A=$image'" 'A:\' "$switches"
  done
done
echo "$runs runs, $failures differ"
[[ $failures -eq 0 ]]
