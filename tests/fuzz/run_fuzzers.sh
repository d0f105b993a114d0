#!/usr/bin/env bash
# Runs every fuzz target of a KESTAN_FUZZ build for a bounded time, all at once, each on a copy
# of its seed corpus (so nothing is written into the repository), and fails when any target
# finds something: a crash, a sanitizer report, a leak, an input that takes more than a second,
# or one that needs more than 512 MB. The inputs already in the corpus, among them every input
# that once failed, are run first, so a finding that comes back fails at once.
#
#   tests/fuzz/run_fuzzers.sh BUILD_DIR [SECONDS]    (SECONDS per target, default 60)
#
# The targets run side by side, as many at a time as the machine has cores (so that a busy
# machine does not push a normal input past the one-second limit).
# Prints one summary line per target. The input behind a finding is kept in
# BUILD_DIR/fuzz-findings/<target>/, and the end of the target's log is printed below the
# summary. Minimise a finding with: BUILD_DIR/tests/fuzz/<target> -minimize_crash=1 \
#   -runs=10000 -exact_artifact_path=<out> <input>, then keep it in corpus/<target>/.
set -uo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=${2:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "$0: SECONDS must be a positive whole number" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
targets=(fuzz_option_parser fuzz_expand_command fuzz_parse_date fuzz_fat_walk fuzz_exfat_walk
         fuzz_iso_walk fuzz_virtual_disk fuzz_deflate)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"

# Undefined behaviour already stops the program (the build does not recover from it); a stack
# makes its report readable.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

for target in "${targets[@]}"; do
  if [[ ! -x $build/tests/fuzz/$target ]]; then
    echo "$0: $build/tests/fuzz/$target is missing: configure with -DKESTAN_FUZZ=ON and build it" >&2
    exit 2
  fi
done

parallel=$(nproc 2>/dev/null || echo 1)
running=0
for target in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
  mkdir -p "$work/$target" "$findings/$target"
  cp -R "$here/corpus/$target/." "$work/$target/"
  (
    start=$(date +%s)
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=512 \
      -print_final_stats=1 -artifact_prefix="$findings/$target/" "$work/$target" \
      >"$work/$target.log" 2>&1
    echo $? >"$work/$target.rc"
    echo $(($(date +%s) - start)) >"$work/$target.time"
  ) &
  running=$((running + 1))
done
wait

failed=0
for target in "${targets[@]}"; do
  log="$work/$target.log"
  rc=$(cat "$work/$target.rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  seeds=$(find "$here/corpus/$target" -type f | wc -l)
  corpus=$(find "$work/$target" -type f | wc -l)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  line="$target: ${runs:-?} runs in $(cat "$work/$target.time") s, ${cov:-cov: ?}, corpus $seeds -> $corpus"
  if [[ $rc == 0 ]]; then
    echo "ok      $line"
  else
    failed=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "FAILED  $line, exit status $rc, input ${artifact:-not written}"
    echo "------- end of the log of $target:"
    tail -n 60 "$log"
    echo "-------"
  fi
done
exit $failed
