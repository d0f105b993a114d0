#!/usr/bin/env bash
# The Windows build, tested under Wine: cross-builds kestan.exe and the test programs into
# BUILD_DIR, checks that the program needs no DLL beyond Windows' own, runs the test programs,
# then runs the program on trees made here, reached through Wine's drive letters, through
# KESTANDRIVES and as FAT and exFAT images. Exits non-zero when anything fails.
#
#   tests/platform/windows/run_wine_tests.sh BUILD_DIR
#
# Needs cmake, g++-mingw-w64-x86-64, wine (wine64) and libgtest-dev (GoogleTest sources in
# /usr/src/googletest); mkfs.fat and mtools for the image case (qemu-img for its virtual-disk
# cases) and script(1) for the console
# case, which are skipped without them. The Wine prefix lives in BUILD_DIR/wineprefix.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
wine=${WINE:-wine}
failures=0

pass() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# ---- The cross build ---------------------------------------------------------------------------

cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" -DKESTAN_TESTS=ON \
  >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target kestan windows_tests >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 1; }
exe=$build/kestan.exe

# Only DLLs that every Windows has may be imported.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
unexpected=$(grep -viE '^(kernel32|msvcrt|user32|advapi32|ntdll|shell32|ws2_32|ucrtbase|api-ms-win-.*)\.dll$' \
  <<<"$imports" || true)
if [[ -z $unexpected ]]; then
  pass "kestan.exe imports only system DLLs: $(tr '\n' ' ' <<<"$imports")"
else
  fail "kestan.exe imports DLLs Windows does not have: $unexpected"
fi

# ---- Wine --------------------------------------------------------------------------------------

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no offer to install Mono or Gecko
export TZ=UTC
"$wine" wineboot --init >/dev/null 2>&1 || true
if [[ ! -d $WINEPREFIX/dosdevices ]]; then
  echo "FAIL no Wine prefix could be made in $WINEPREFIX"
  exit 1
fi
work=$build/wine-e2e
cleanup() {
  rm -f "$WINEPREFIX/dosdevices/k:" "$WINEPREFIX/dosdevices/l:"
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

# ---- The trees the program runs on --------------------------------------------------------------

rm -rf "$work"
mkdir -p "$work"

# The Windows form of a path of this machine: Wine shows / as Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

make_file() {  # path size [modification time as seconds]
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/zero | tr '\0' 'x' >"$1"
  if [[ $# -ge 3 ]]; then touch -d "@$3" "$1"; fi
}

# Runs kestan.exe with the environment assignments in the array run_env and the arguments
# given; the output lands in $out, the status in $status.
out=$work/output
run_env=()
run() {
  set +e
  (cd "$work" && env "${run_env[@]}" "$wine" "$exe" "$@" </dev/null >"$out" 2>"$out.err")
  status=$?
  set -e
}

# Compares $out with the expected text (byte for byte, after filter when given).
expect_output() {  # name expected [filter command...]
  local name=$1 expected=$2
  shift 2
  local actual
  if [[ $# -gt 0 ]]; then actual=$("$@" <"$out"; echo .); else actual=$(cat "$out"; echo .); fi
  if [[ ${actual%.} == "$expected" ]]; then
    pass "$name"
  else
    fail "$name"
    diff <(printf '%s' "$expected" | cat -v) <(printf '%s' "${actual%.}" | cat -v) | head -30 || true
  fi
}
expect_status() {  # name status
  if [[ $status -eq $2 ]]; then pass "$1: status $2"; else fail "$1: status $status, not $2"; fi
}
expect_match() {  # name extended-regex
  if grep -aqE "$2" "$out"; then pass "$1"; else
    fail "$1: no line matches $2"
    cat -v "$out" | head -30
  fi
}
# The output without the lines that depend on the volume the tree lies on.
without_volume_lines() {
  grep -avE ' bytes available on [A-Z]$| bytes unaccounted for -- | bytes overcommitted -- |^            or files open by another process$' || true
}

# A number with thousands commas.
commas() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }

banner=$'KESTAN summarizes directories and the files in them -- type KESTAN -h for help\n  Version 2.3\n'

# The small tree of the host drive's cases, as a directory mapped through KESTANDRIVES and as
# a drive letter of its own (K:).
march1992=699797220  # 5 March 1992, 12:07 UTC
small=$work/small
make_file "$small/SRC/MAIN.C" 520 $march1992
make_file "$small/SRC/UTIL/STRINGS.C" 12000 $march1992
make_file "$small/SRC/UTIL/long file name.txt" 3000 $march1992
make_file "$small/BUILD/KESTAN.EXE" 900000 $march1992
make_file "$small/README" 10 $march1992
ln -sfn "$small" "$WINEPREFIX/dosdevices/k:"

# Hidden, read-only and system files by their attributes: a dotfile and a read-only file as
# Wine maps them, and attributes set with attrib; long names and their aliases.
attrs=$work/attrs
make_file "$attrs/plain.txt" 10
make_file "$attrs/.profile" 20
make_file "$attrs/hid.txt" 30
make_file "$attrs/ro.txt" 40
chmod 444 "$attrs/ro.txt"
make_file "$attrs/sys.dat" 50
make_file "$attrs/Long Name.Text" 5
make_file "$attrs/My Documents/report 2024.docx" 2024
make_file "$attrs/LongFolderName/a.txt" 1
make_file "$attrs/LongFolderName/b.txt" 2
ln -sfn "$attrs" "$WINEPREFIX/dosdevices/l:"

# Wine reads its drive letters when its server starts: the letters above exist from here on.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p 60 >/dev/null 2>&1 || true
"$wine" cmd /c 'attrib +h L:\hid.txt' >/dev/null 2>&1 || true
"$wine" cmd /c 'attrib +s L:\sys.dat' >/dev/null 2>&1 || true

# ---- The test programs -------------------------------------------------------------------------

for program in "$build"/tests/test_*.exe; do
  name=$(basename "$program" .exe)
  if (cd "$build/tests" && "$wine" "$program" --gtest_brief=1 >"$build/$name.log" 2>&1); then
    pass "$name ($(grep -ao '[0-9]* tests\? from [0-9]* test suites\? ran' "$build/$name.log"))"
  else
    fail "$name"
    grep -aE 'Failure|FAILED|Expected|Which is|actual' "$build/$name.log" | head -40
  fi
done

# ---- The program, end to end --------------------------------------------------------------------

small_report() {  # drive letter
  printf '%s' "$banner"
  printf '%s\n' "                       nmbr        size last upd" \
    "$1:\\*.*                    1          10 03-05-92" \
    $'\xC3\xC4'"BUILD                   1     900,000 03-05-92" \
    $'\xC0\xC4'"SRC                     1         520 03-05-92" \
    $'  \xC0\xC4'"UTIL                  2      15,000 03-05-92"
}

run_env=("KESTANDRIVES=D=$(winpath "$small")")
run 'D:\' -RT -FN20C7S12D9
expect_status "mapped directory" 0
expect_output "mapped directory: the tree report byte for byte" "$(small_report D)"$'\n' \
  without_volume_lines
expect_match "mapped directory: free space ends the report" '^ +[0-9,]+ bytes available on D$'
if grep -aq 'unaccounted for' "$out"; then
  fail "mapped directory: a directory below a volume's root claims the volume's used space"
else
  pass "mapped directory: no unaccounted space for a directory below the volume's root"
fi

run_env=()
run 'K:\' -RT -FN20C7S12D9
expect_status "drive letter" 0
expect_output "drive letter: the tree report byte for byte" "$(small_report K)"$'\n' \
  without_volume_lines
# The free space is the volume's, as the file system tells it (other writers allowed for).
reported=$(sed -n 's/^ *\([0-9,]*\) bytes available on K$/\1/p' "$out" | tr -d ,)
read -r available_blocks block_size < <(stat -f -c '%a %S' "$small")
actual_free=$((available_blocks * block_size))
if [[ -n $reported ]] && ((reported > actual_free - (1 << 26) && reported < actual_free + (1 << 26))); then
  pass "drive letter: free space $reported bytes, the file system says $actual_free"
else
  fail "drive letter: free space '${reported}' bytes, the file system says $actual_free"
fi
# A machine's volume has in use more than its entries need (metadata, links): even a whole
# drive walked claims no unaccounted or overcommitted space.
if grep -aqE ' bytes (unaccounted for|overcommitted) -- ' "$out"; then
  fail "drive letter: a machine volume claims unaccounted space"
else
  pass "drive letter: no unaccounted line for a machine volume"
fi

# Sizes with overhead: each file rounded up to whole clusters, and each directory but the root
# one cluster, of the cluster size the volume gives.
cluster=$block_size
round() { echo $((($1 + cluster - 1) / cluster * cluster)); }
util=$(($(round 12000) + $(round 3000) + cluster))
run 'K:\SRC\UTIL\' -S -FN20S12O12
overhead=$(sed -n 's/^K:\\SRC\\UTIL\\\*\.\* *[0-9,]* *\([0-9,]*\)$/\1/p' "$out" | tr -d ,)
if [[ $overhead == "$((util - cluster))" || $overhead == "$util" ]]; then
  pass "sizes with overhead round to $cluster-byte clusters ($overhead)"
else
  fail "sizes with overhead: '$overhead', expected $((util - cluster)) or $util"
  cat -v "$out"
fi

# Command templates, typed as on DOS, come through Wine's quoting of the arguments.
run 'K:\' '-ORD %F%'
expect_output "command template without quotes" $'RD K:\\BUILD\\*.*\nRD K:\\SRC\\UTIL\\*.*\nRD K:\\SRC\\*.*\nRD K:\\*.*\n'
run 'K:\' '-O"RD %F%"'
expect_output "command template in quotes" $'RD K:\\BUILD\\*.*\nRD K:\\SRC\\UTIL\\*.*\nRD K:\\SRC\\*.*\nRD K:\\*.*\n'

run 'L:\' -S -FN20C7S12H6R6Y6
expect_output "attributes: hidden, read-only and system counted" "$banner"$'                       nmbr        size  #hid  #r/o  #sys\nL:\\*.*                    6         155     2     1     1\n' \
  without_volume_lines
run 'L:\' -S -CH -FN20C7S12H6
expect_output "attributes: hidden files left out with -CH" "$banner"$'                       nmbr        size  #hid\nL:\\*.*                    4         105      \n' \
  without_volume_lines

run 'L:\' -RT -FN20C7
expect_status "long names" 0
# The subdirectories show under 8.3 names (the short names the volume keeps, or aliases), and
# those names lead back to them.
mapfile -t aliases < <(sed -n 's/^\xC3\xC4\([^ ]*\) .*/\1/p; s/^\xC0\xC4\([^ ]*\) .*/\1/p' "$out")
if [[ ${#aliases[@]} -eq 2 ]]; then pass "long names: two subdirectories"; else
  fail "long names: subdirectory lines ${aliases[*]:-none}"
  cat -v "$out"
fi
for alias in "${aliases[@]}"; do
  if [[ $alias =~ ^[A-Z0-9_~!#$%\&\'\(\)@^\`{}-]{1,8}(\.[A-Z0-9_~!#$%\&\'\(\)@^\`{}-]{1,3})?$ ]]; then
    pass "long names: $alias is an 8.3 name"
  else
    fail "long names: $alias is not an 8.3 name"
  fi
  run "L:\\$alias\\" -S -FN20C7
  expect_match "long names: L:\\$alias\\ reaches its directory" "^L:\\\\$alias\\\\\\*\\.\\* +[12]\$"
done
run 'L:\LongFolderName\' -S -FN30C7
expect_match "long names: a long name typed in full reaches its directory" '^L:\\LONGFOLDERNAME\\\*\.\* +2$'

# A drive list over two letters: one report and one summary for each, in order.
run 'KL:\' -S -P
expect_status "drive list" 0
order=$(grep -aoE '^[KL]:\\\*\.\*|bytes available on [KL]$' "$out" | tr '\n' '|' || true)
if [[ $order == 'K:\*.*|bytes available on K|L:\*.*|bytes available on L|' ]]; then
  pass "drive list: K then L, each with its summary"
else
  fail "drive list: $order"
  cat -v "$out"
fi

# Links to directories are listed but never entered: a link back up the tree cannot loop, and
# a link to a directory of the tree does not count its files twice.
links=$work/links
make_file "$links/real/a.txt" 1
ln -sfn .. "$links/back"
ln -sfn real "$links/alias"
run_env=("KESTANDRIVES=D=$(winpath "$links")")
run 'D:\' -RA -FN20C7
expect_output "links: listed, not entered" "$banner"$'                       nmbr\nD:\\*.*                     \n\xC3\xC4ALIAS                    \n\xC3\xC4BACK                     \n\xC3\xC4REAL                    1\nD:\\*.* & subs             1\n' \
  without_volume_lines
run_env=()

# A FAT image mapped onto a letter, with a long name whose short name the image keeps.
if command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v mmd >/dev/null; then
  image=$work/floppy.img
  rm -f "$image"
  mkfs.fat -C -n KESTAN "$image" 1440 >/dev/null
  make_file "$work/img/Long Name.Text" 3000
  make_file "$work/img/README.TXT" 10
  export MTOOLS_SKIP_CHECK=1
  mmd -i "$image" '::/My Documents'
  mcopy -i "$image" "$work/img/Long Name.Text" '::/My Documents/'
  mcopy -i "$image" "$work/img/README.TXT" '::/'
  free_bytes=$(mdir -i "$image" ::/ | sed -n 's/^ *\([0-9 ]*\) bytes free$/\1/p' | tr -d ' ')
  run_env=("KESTANDRIVES=A=$(winpath "$image")")
  run 'A:\' -RT -FN20C7S12
  expected="$banner"$'                       nmbr        size\nA:\\*.*                    1          10\n\xC0\xC4MYDOCU~1                1       3,000\n'
  expect_output "FAT image: the tree report" "$expected" without_volume_lines
  expect_match "FAT image: the image's free space" "^ +$(commas "$free_bytes") bytes available on A$"
  run_env=()
  # The same image inside virtual-machine disks, some of them chains whose other files (a
  # backing file, extents) the program opens beside the one mapped: each reads as the image.
  if command -v qemu-img >/dev/null; then
    (
      cd "$work"
      rm -f overlay.qcow2 stream.vmdk split*.vmdk dynamic.vhd
      qemu-img create -q -f qcow2 -b floppy.img -F raw overlay.qcow2
      qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized floppy.img stream.vmdk
      qemu-img convert -q -f raw -O vmdk -o subformat=twoGbMaxExtentSparse floppy.img split.vmdk
      qemu-img convert -q -f raw -O vpc floppy.img dynamic.vhd
    )
    for disk in overlay.qcow2 stream.vmdk split.vmdk dynamic.vhd; do
      run_env=("KESTANDRIVES=A=$(winpath "$work/$disk")")
      run 'A:\' -RT -FN20C7S12
      expect_output "virtual disk $disk: the tree report" "$expected" without_volume_lines
    done
    run_env=()
  else
    echo "skip virtual disk cases: qemu-img not installed"
  fi
else
  echo "skip FAT image case: mkfs.fat or mtools not installed"
fi

# An exFAT volume in an MBR partition of type 0x07, found through the image pipeline without a
# partition number. The volume is filled through the exfat-fuse driver on a loop device over the
# partition, which needs root; the aliases are derived, as exFAT stores no short names.
if [[ $(id -u) -eq 0 && -e /dev/fuse ]] && command -v mkfs.exfat >/dev/null &&
  command -v mount.exfat-fuse >/dev/null && command -v sfdisk >/dev/null &&
  command -v losetup >/dev/null; then
  image=$work/card.img
  mnt=$work/card-mnt
  rm -f "$image"
  truncate -s 16M "$image"
  echo 'start=2048, type=7' | sfdisk -q "$image" >/dev/null
  make_file "$work/img/Long Name.Text" 3000
  make_file "$work/img/README.TXT" 10
  exfat_free=
  if loop=$(losetup -f --show -o $((2048 * 512)) "$image") && mkfs.exfat "$loop" >/dev/null &&
    mkdir -p "$mnt" && mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1; then
    mkdir "$mnt/My Documents"
    cp "$work/img/Long Name.Text" "$mnt/My Documents/"
    cp "$work/img/README.TXT" "$mnt/"
    exfat_free=$(stat -f -c '%f %S' "$mnt" | awk '{ print $1 * $2 }')
    umount "$mnt"
  fi
  [[ -n ${loop:-} ]] && losetup -d "$loop"
  if [[ -n $exfat_free ]]; then
    run_env=("KESTANDRIVES=E=$(winpath "$image")")
    run 'E:\' -RT -FN20C7S12
    expected="$banner"$'                       nmbr        size\nE:\\*.*                    1          10\n\xC0\xC4MYDOCU~1                1       3,000\n'
    expect_output "exFAT partition: the tree report" "$expected" without_volume_lines
    expect_match "exFAT partition: the bitmap's free space" "^ +$(commas "$exfat_free") bytes available on E$"
    run_env=()
  else
    fail "exFAT partition: the image could not be made and filled"
  fi
else
  echo "skip exFAT image case: needs root, /dev/fuse, exfatprogs, exfat-fuse, sfdisk, losetup"
fi

# The machine's own C: drive, whole, and figures that agree with the files in it.
run 'C:\' -RT
# A whole machine drive may hold directories this user cannot read: each is named on standard
# error and the status says something was left out.
if [[ $status -eq 0 || ( $status -eq 1 && -s $out.err ) ]]; then
  pass "C:\\ -RT: status $status ($(wc -l <"$out.err") directories left out)"
else
  fail "C:\\ -RT: status $status"
fi
expect_match "C:\\ -RT: the root" '^C:\\\*\.\* '
expect_match "C:\\ -RT: the free space" '^ +[0-9,]+ bytes available on C$'
system32=$WINEPREFIX/drive_c/windows/system32
count=$(find -L "$system32" -maxdepth 1 -type f | wc -l)
bytes=$(find -L "$system32" -maxdepth 1 -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
run 'C:\WINDOWS\SYSTEM32\' -S -FN30C7S15
line=$(grep -a '^C:\\WINDOWS\\SYSTEM32\\\*\.\*' "$out" || true)
shown_count=$(awk '{ print $2 }' <<<"$line" | tr -d ,)
shown_bytes=$(awk '{ print $3 }' <<<"$line" | tr -d ,)
if [[ $shown_count == "$count" && $shown_bytes == "$bytes" ]]; then
  pass "C:\\WINDOWS\\SYSTEM32: $count files, $bytes bytes, as the host sees them"
else
  fail "C:\\WINDOWS\\SYSTEM32: shows '$shown_count' files and '$shown_bytes' bytes; the host has $count and $bytes"
fi

# Read-ahead: helper threads read the directories the walk enters next, a wide directory's
# entries in chunks by several of them; the output is the same byte for byte whatever their
# number, in every form (the volume's free space aside, which other writers change).
ahead=$work/ahead
for i in $(seq 1 24); do
  make_file "$ahead/Branch Folder $i/file $i.txt" $((i * 37)) $march1992
  make_file "$ahead/Branch Folder $i/inner/deep/x$i.c" "$i"
  make_file "$ahead/Branch Folder $i/inner/deep/.hidden" 3
  make_file "$ahead/Branch Folder $i/Second One/Long Report Name.docx" 5000 $march1992
done
for i in $(seq 1 400); do make_file "$ahead/wide/entry number $i.dat" "$i"; done
for form in '-RT -FN20C7S12D9' '-RA -FN20C7S12H6' '-O%F% %N% %S%'; do
  for variables in "" "KESTANFORMAT=jsonl"; do
    [[ -n $variables && $form != -RA* ]] && continue
    for threads in 1 8; do
      run_env=("KESTANDRIVES=D=$(winpath "$ahead")" "KESTANTHREADS=$threads" $variables)
      run 'D:\' "$form"
      without_volume_lines <"$out" | sed -E 's/"free_bytes":[0-9]+/"free_bytes":_/' >"$out.$threads"
    done
    if [[ $status -eq 0 && -s $out.1 ]] && cmp -s "$out.1" "$out.8"; then
      pass "read-ahead: ${variables:+$variables }$form the same at KESTANTHREADS=1 and 8"
    else
      fail "read-ahead: ${variables:+$variables }$form differs at KESTANTHREADS=1 and 8 (status $status)"
      diff <(cat -v "$out.1") <(cat -v "$out.8") | head -20 || true
    fi
  done
done
run_env=("KESTANTHREADS=0")
run -P
expect_status "KESTANTHREADS=0 refused" 99
if [[ ! -s $out && $(tr -d '\r' <"$out.err") == 'KESTANTHREADS=0: not a number of threads from 1 to 64 (the threads that read directories)' ]]; then
  pass "KESTANTHREADS=0: one line on standard error"
else
  fail "KESTANTHREADS=0: $(cat -v "$out") / $(cat -v "$out.err")"
fi
run_env=()

# Ctrl-C (Wine passes SIGINT to the console's handlers) ends a run whose helpers are reading,
# with the status Ctrl-C gives (0xC000013A, of which the exit status keeps 0x3A), even while
# the output waits on a pipe that nobody reads.
many=$work/many
mkdir -p "$many"
(cd "$many" && mkdir -p d{1..40}/e{1..50})
rm -f "$work/fifo"
mkfifo "$work/fifo"
(cd "$work" && exec env "KESTANDRIVES=D=$(winpath "$many")" KESTANTHREADS=8 "$wine" "$exe" 'D:\' -RT \
  </dev/null >"$work/fifo" 2>/dev/null) &
stopped=$!
exec 3<"$work/fifo"
sleep 3
kill -INT "$stopped" 2>/dev/null || true
set +e
wait "$stopped"
status=$?
set -e
cat <&3 >/dev/null
exec 3<&-
expect_status "Ctrl-C while the output waits on a pipe" 58

# Errors and statuses.
run -h
expect_status "usage" 99
expect_match "usage: the text" '^Usage:'
run_env=("KESTANDRIVES=D$(winpath "$small")")
run
expect_status "malformed KESTANDRIVES" 99
if [[ ! -s $out && $(wc -l <"$out.err") -eq 1 ]]; then
  pass "malformed KESTANDRIVES: one line on standard error"
else
  fail "malformed KESTANDRIVES: $(cat -v "$out") / $(cat -v "$out.err")"
fi
run_env=("KESTANCHARSET=bogus")
run -P
expect_status "unknown KESTANCHARSET" 99
run_env=()
run 'Q:\' -S -P
expect_status "unknown drive" 1
if [[ $(cat "$out") == *$'Q:\\\nInvalid file specification'* ]]; then
  pass "unknown drive: invalid file specification"
else
  fail "unknown drive: $(cat -v "$out")"
fi
run a b c d e f g h i j k
expect_status "too many areas" 99
expect_output "too many areas: the message" $'Too many input specifications\n'

# The console: the tree in its own characters whatever the code page, and the screen pause,
# which a key ends.
if command -v script >/dev/null; then
  pages=$work/pages
  for i in $(seq 10 39); do mkdir -p "$pages/D$i"; done
  inner="env 'KESTANDRIVES=D=$(winpath "$pages")' '$wine' '$exe' 'D:\\' -RT -FN20C7"
  (sleep 3; printf x; sleep 3) | LANG=C.UTF-8 timeout 60 script -qfec "$inner" /dev/null >"$out" 2>/dev/null || true
  if grep -aq $'\xE2\x94\x9C\xE2\x94\x80D10' "$out" && grep -aq $'\xE2\x94\x94\xE2\x94\x80D39' "$out"; then
    pass "console: the tree's characters"
  else
    fail "console: the tree's characters"
    cat -v "$out" | head -10
  fi
  if grep -aq 'Hit any key for more' "$out" && grep -aq 'D30' "$out"; then
    pass "console: the screen pauses and a key goes on"
  else
    fail "console: the screen pause"
    cat -v "$out" | tail -10
  fi
  # Ctrl-C at the pause ends the run at once, helpers and all, with the status Ctrl-C gives.
  descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
  inner="env 'KESTANDRIVES=D=$(winpath "$many")' KESTANTHREADS=8 '$wine' '$exe' 'D:\\' -RT; echo \"status \$?\""
  (sleep 30) | LANG=C.UTF-8 timeout 60 script -qfec "$inner" /dev/null >"$out" 2>/dev/null &
  session=$!
  paused=
  for _ in $(seq 1 100); do
    grep -aq 'Hit any key for more' "$out" && paused=yes && break
    sleep 0.2
  done
  for p in $(descendants "$session"); do
    if [[ $(cat "/proc/$p/comm" 2>/dev/null) == kestan.exe ]]; then kill -INT "$p"; fi
  done
  wait "$session" || true
  if [[ -n $paused ]] && grep -aq 'status 58' "$out"; then
    pass "console: Ctrl-C at the pause ends the run (status 58)"
  else
    fail "console: Ctrl-C at the pause"
    cat -v "$out" | tail -5
  fi
else
  echo "skip console case: script(1) not installed"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all Windows checks passed"
