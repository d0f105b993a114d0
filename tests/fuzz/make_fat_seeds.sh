#!/usr/bin/env bash
# Rebuilds the seed images of fuzz_fat_walk in corpus/fuzz_fat_walk (needs mkfs.fat, mtools and
# python3). The images are small on purpose: the fuzzer's largest input follows the largest
# seed, and a walk of a small image is fast. Regression inputs kept in the same folder (named
# crash-*, timeout-*, leak-*) are left alone.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/corpus/fuzz_fat_walk"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export MTOOLS_SKIP_CHECK=1

printf 'hello\n' >hello.txt
head -c 3000 /dev/zero | tr '\0' 'x' >blob.bin

# A FAT12 volume of exactly KiB kibibytes with one FAT, 16 root entries and 512-byte clusters:
# mkfs.fat will not make one this small, so a larger one is made and its sector count cut.
small_volume() {
  local image=$1 kib=$2
  mkfs.fat -C -r 16 -f 1 -s 1 "$image" 40 >/dev/null
  python3 - "$image" "$kib" <<'EOF'
import struct, sys
path, kib = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, 'rb').read()[:kib * 1024])
struct.pack_into('<H', data, 19, kib * 2)
open(path, 'wb').write(data)
EOF
}

# 64 KiB as mkfs.fat makes it by default: a directory and two files.
mkfs.fat -C small12.img 64 >/dev/null
mmd -i small12.img ::/UTIL
mcopy -i small12.img hello.txt ::/UTIL/HELLO.TXT
mcopy -i small12.img hello.txt ::/README.TXT

# 64 KiB with a label, nested directories, long names, attributes and a deleted file.
mkfs.fat -C tree12.img 64 -n KESTANTEST >/dev/null
mmd -i tree12.img ::/DOS ::/DOS/OLD ::/DOS/OLD/DEEP ::/DOS/OLD/DEEP/DEEPER ::/GAMES \
  ::/GAMES/SAVE "::/Long Directory Name"
mcopy -i tree12.img blob.bin ::/DOS/COMMAND.COM
mcopy -i tree12.img hello.txt ::/DOS/OLD/CONFIG.SYS
mcopy -i tree12.img hello.txt ::/DOS/OLD/DEEP/DEEPER/X.BAT
mcopy -i tree12.img hello.txt ::/GAMES/PLAY.EXE
mcopy -i tree12.img hello.txt "::/GAMES/SAVE/a long file name.txt"
mcopy -i tree12.img hello.txt ::/HIDDEN.SYS
mcopy -i tree12.img hello.txt ::/RO.TXT
mcopy -i tree12.img hello.txt ::/GONE.TXT
mattrib -i tree12.img +h +s ::/HIDDEN.SYS
mattrib -i tree12.img +r -a ::/RO.TXT
mattrib -i tree12.img +h ::/GAMES/SAVE
mdel -i tree12.img ::/GONE.TXT

# 16 KiB: two levels and three files.
small_volume tiny16k.img 16
mmd -i tiny16k.img ::/A ::/A/B ::/C
mcopy -i tiny16k.img hello.txt ::/A/ONE.TXT
mcopy -i tiny16k.img hello.txt ::/A/B/TWO.EXE
mcopy -i tiny16k.img hello.txt ::/THREE.COM

# A chain of directories nested deeper than a full path can name.
small_volume deep24k.img 24
p=""
for i in $(seq 1 30); do
  p="$p/LEVEL$(printf %03d "$i")"
  mmd -i deep24k.img "::$p"
done
mcopy -i deep24k.img hello.txt "::$p/BOTTOM.TXT"
mcopy -i deep24k.img hello.txt ::/LEVEL001/LEVEL002/MID.TXT

# A FAT16 volume of 2 MiB, cut after its first data clusters (a truncated image).
mkfs.fat -C -F 16 -f 1 -r 16 -s 1 f16.img 2100 >/dev/null
mmd -i f16.img ::/SUB ::/SUB/INNER
mcopy -i f16.img hello.txt ::/SUB/A.TXT
mcopy -i f16.img blob.bin ::/SUB/INNER/BLOB.BIN
mcopy -i f16.img hello.txt ::/ROOT.BAT
head -c 20480 f16.img >fat16-cut.img

# A hard-disk image: an MBR whose one FAT12 partition starts at sector 8.
small_volume part.img 16
mmd -i part.img ::/INPART
mcopy -i part.img hello.txt ::/INPART/FILE.TXT
python3 - <<'EOF'
import struct
part = open('part.img', 'rb').read()
mbr = bytearray(512)
mbr[446 + 4] = 0x01
struct.pack_into('<II', mbr, 446 + 8, 8, len(part) // 512)
mbr[510:512] = b'\x55\xaa'
open('mbr-disk.img', 'wb').write(bytes(mbr) + bytes(7 * 512) + part)
EOF

# Damaged volumes: a directory that names its parent as its own storage, two entries of one
# directory sharing a cluster, a directory chain that loops on itself, and a file with an
# impossible size and first cluster.
small_volume damaged.img 16
mmd -i damaged.img ::/UP ::/UP/BACK ::/TWIN1 ::/LOOPED
mcopy -i damaged.img hello.txt ::/TWIN1/IN.TXT
mcopy -i damaged.img hello.txt ::/WILD.DAT
python3 - <<'EOF'
import struct
data = bytearray(open('damaged.img', 'rb').read())

def entry(name):
    at = data.find(name.encode().ljust(11))
    assert at >= 0, name
    return at

def cluster(at):
    return struct.unpack_from('<H', data, at + 26)[0]

def set_fat(n, value):
    fat = 512  # one reserved sector, then the FAT
    at = fat + n * 3 // 2
    word = struct.unpack_from('<H', data, at)[0]
    if n & 1:
        word = (word & 0x000F) | (value << 4)
    else:
        word = (word & 0xF000) | value
    struct.pack_into('<H', data, at, word)

# \UP\BACK points at \UP's own cluster.
struct.pack_into('<H', data, entry('BACK') + 26, cluster(entry('UP')))
# A second root entry, TWIN2, names TWIN1's cluster.
twin1 = entry('TWIN1')
slot = data.find(b'WILD    DAT')
spare = slot + 32
data[spare:spare + 32] = data[twin1:twin1 + 32]
data[spare:spare + 11] = b'TWIN2      '
# LOOPED's chain leads back to itself.
set_fat(cluster(entry('LOOPED')), cluster(entry('LOOPED')))
# WILD.DAT claims 4 GiB in a cluster past the volume's end.
wild = entry('WILD    DAT')
struct.pack_into('<I', data, wild + 28, 0xFFFFFFFF)
struct.pack_into('<H', data, wild + 26, 0x0FF0)
open('damaged.img', 'wb').write(data)
EOF

for image in small12 tree12 tiny16k deep24k fat16-cut mbr-disk damaged; do
  cp "$image.img" "$out/seed-$image.img"
done
ls -l "$out"
