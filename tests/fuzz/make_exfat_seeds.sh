#!/usr/bin/env bash
# Rebuilds the seed images of fuzz_exfat_walk in corpus/fuzz_exfat_walk (needs root, mkfs.exfat,
# mount.exfat-fuse, losetup and python3). Each volume is made with 512-byte clusters, filled
# through the driver on a loop device, and cut after its last cluster in use, so that the seeds
# stay small (the image claims more than it holds, which the reader must take as it comes).
# Regression inputs kept in the same folder (named crash-*, timeout-*, leak-*) are left alone.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/corpus/fuzz_exfat_walk"
mkdir -p "$out"
work=$(mktemp -d)
loop=""
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [[ -n $loop ]] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt"

# make IMAGE FILL: a 2 MiB volume, FILL run in the mounted volume, then cut.
make() {
  local image=$1 fill=$2
  truncate -s 2M "$image"
  mkfs.exfat -c 512 -b 4K "$image" >/dev/null
  loop=$(losetup -f --show "$image")
  mount.exfat-fuse "$loop" "$work/mnt" >/dev/null
  (cd "$work/mnt" && eval "$fill")
  umount "$work/mnt"
  losetup -d "$loop"
  loop=""
  python3 - "$image" <<'EOF'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
shift, cshift = data[108], data[109]
sector = 1 << shift
heap = struct.unpack_from('<I', data, 88)[0] * sector
cluster = sector << cshift
count = struct.unpack_from('<I', data, 92)[0]
# The bitmap is the first cluster heap entry of the root directory that has type 0x81.
root = heap + (struct.unpack_from('<I', data, 96)[0] - 2) * cluster
bitmap = None
for at in range(root, root + cluster, 32):
    if data[at] == 0x81:
        bitmap = heap + (struct.unpack_from('<I', data, at + 20)[0] - 2) * cluster
        break
last = 0
for c in range(count):
    if data[bitmap + c // 8] >> (c % 8) & 1:
        last = c
open(path, 'wb').write(data[:heap + (last + 1) * cluster])
EOF
}

make "$out/seed-empty.img" 'true'
make "$out/seed-tree.img" '
  mkdir -p "Long Directory Name/deeper/deepest" UTIL wide "Ünïcode"
  printf hello >README.TXT
  printf "a longer file" >"Long Directory Name/a file with a long name.txt"
  printf x >"Long Directory Name/deeper/deepest/leaf"
  printf y >"Ünïcode/naïve.txt"
  : >UTIL/EMPTY
  for i in $(seq 1 40); do printf "$i" >"wide/file number $i.dat"; done'

# The tree with the checksum of the first entry set of the root broken.
cp "$out/seed-tree.img" "$out/seed-damaged.img"
python3 - "$out/seed-damaged.img" <<'EOF'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
sector = 1 << data[108]
cluster = sector << data[109]
root = struct.unpack_from('<I', data, 88)[0] * sector + (struct.unpack_from('<I', data, 96)[0] - 2) * cluster
for at in range(root, root + cluster, 32):
    if data[at] == 0x85:
        data[at + 2] ^= 0x5A
        break
open(path, 'wb').write(data)
EOF

# The tree as the second partition of a disk with an MBR.
python3 - "$out/seed-tree.img" "$out/seed-partitioned.img" <<'EOF'
import struct, sys
volume = open(sys.argv[1], 'rb').read()
disk = bytearray(64 * 512)
struct.pack_into('<B', disk, 446 + 16 + 4, 0x07)
struct.pack_into('<II', disk, 446 + 16 + 8, 64, 4096)
disk[510:512] = b'\x55\xaa'
open(sys.argv[2], 'wb').write(disk + volume)
EOF
ls -l "$out"
