#!/usr/bin/env bash
# Rebuilds the seed images of fuzz_virtual_disk in corpus/fuzz_virtual_disk from the small FAT
# volume among fuzz_fat_walk's seeds (needs qemu-img and python3): qcow2 images from qemu-img
# with 512-byte clusters, and VHD, VDI and VMDK images written here with small blocks and
# grains, since the tools' own are megabytes even for a tiny disk. Regression inputs kept in
# the same folder (named crash-*, timeout-*, leak-*) are left alone.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/corpus/fuzz_virtual_disk"
volume="$here/corpus/fuzz_fat_walk/seed-tiny16k.img"
mkdir -p "$out"
rm -f "$out"/seed-*

qemu-img convert -f raw -O qcow2 -o cluster_size=512,compat=1.1 "$volume" "$out/seed-v3.qcow2"
qemu-img convert -f raw -O qcow2 -c -o cluster_size=512,compat=0.10 "$volume" "$out/seed-compressed.qcow2"

python3 - "$volume" "$out" <<'PY'
import struct, sys, zlib
volume = open(sys.argv[1], 'rb').read()
out = sys.argv[2]

def vhd(disk, block, parent=None):
    # A dynamic (or, with parent, differencing) image: footer copy, header, table, blocks.
    blocks = (len(disk) + block - 1) // block
    bitmap = ((block // 512 // 8) + 511) // 512 * 512
    table_at = 512 + 1024
    body = bytearray(table_at + (blocks * 4 + 511) // 512 * 512)
    for i in range(blocks):
        data = disk[i * block:(i + 1) * block].ljust(block, b'\0')
        if data.count(0) == block:
            struct.pack_into('>I', body, table_at + 4 * i, 0xFFFFFFFF)
            continue
        struct.pack_into('>I', body, table_at + 4 * i, len(body) // 512)
        body += b'\xff' * bitmap + data
    header = bytearray(1024)
    header[0:8] = b'cxsparse'
    struct.pack_into('>QQIII', header, 8, 2**64 - 1, table_at, 0x10000, blocks, block)
    if parent:
        header[40:56] = parent
        name = 'seed.vhd'.encode('utf-16-be')
        header[64:64 + len(name)] = name
    body[512:1536] = header
    footer = bytearray(512)
    footer[0:8] = b'conectix'
    struct.pack_into('>IIQ', footer, 8, 2, 0x10000, 512)
    struct.pack_into('>QQ', footer, 40, len(disk), len(disk))
    struct.pack_into('>I', footer, 60, 4 if parent else 3)
    footer[68:84] = bytes(range(16))
    body[0:512] = footer
    return bytes(body + footer)

def vdi(disk, block):
    blocks = (len(disk) + block - 1) // block
    header = bytearray(512)
    header[0:40] = b'<<< a small disk image for the tests >>\n'
    struct.pack_into('<IIII', header, 0x40, 0xBEDA107F, 0x00010001, 0x190, 1)
    struct.pack_into('<II', header, 0x154, 512, 1024)
    struct.pack_into('<QIII', header, 0x170, len(disk), block, 0, blocks)
    table = bytearray(512)
    data = b''
    n = 0
    for i in range(blocks):
        piece = disk[i * block:(i + 1) * block].ljust(block, b'\0')
        if piece.count(0) == block:
            struct.pack_into('<I', table, 4 * i, 0xFFFFFFFE)
        else:
            struct.pack_into('<I', table, 4 * i, n)
            data += piece
            n += 1
    return bytes(header + table + data)

def vmdk(disk, grain_sectors, compressed):
    grain = grain_sectors * 512
    grains = (len(disk) + grain - 1) // grain
    per_table = 16
    tables = (grains + per_table - 1) // per_table
    gd_sector = 1
    gt_sector = 2
    first = gt_sector + (tables * per_table * 4 + 511) // 512
    body = bytearray(first * 512)
    for i in range(grains):
        piece = disk[i * grain:(i + 1) * grain].ljust(grain, b'\0')
        if piece.count(0) == grain:
            continue
        struct.pack_into('<I', body, gt_sector * 512 + 4 * i, len(body) // 512)
        if compressed:
            packed = zlib.compress(piece)
            record = struct.pack('<QI', i * grain_sectors, len(packed)) + packed
            body += record.ljust((len(record) + 511) // 512 * 512, b'\0')
        else:
            body += piece
    for t in range(tables):
        struct.pack_into('<I', body, gd_sector * 512 + 4 * t, gt_sector + t * per_table * 4 // 512)
    flags = 3 | ((1 << 16) | (1 << 17) if compressed else 0)
    header = struct.pack('<4sIIQQQQIQQQB4sH', b'KDMV', 3 if compressed else 1, flags,
                         len(disk) // 512, grain_sectors, 0, 0, per_table, 0, gd_sector, first,
                         0, b'\n \r\n', 1 if compressed else 0)
    body[0:len(header)] = header
    return bytes(body)

def write(name, data):
    open(out + '/' + name, 'wb').write(data)

write('seed-dynamic.vhd', vhd(volume, 4096))
write('seed-differencing.vhd', vhd(volume, 4096, parent=bytes(range(16))))
write('seed-dynamic.vdi', vdi(volume, 4096))
write('seed-sparse.vmdk', vmdk(volume, 8, False))
write('seed-stream.vmdk', vmdk(volume, 8, True))
write('seed-descriptor.vmdk', b'# Disk DescriptorFile\nversion=1\nparentCID=ffffffff\n'
      b'createType="twoGbMaxExtentSparse"\nRW 16 SPARSE "seed-sparse.vmdk"\n'
      b'RW 16 FLAT "flat.img" 0\nRW 8 ZERO\n')
PY
ls -l "$out"
