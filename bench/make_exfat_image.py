#!/usr/bin/env python3
"""Copies a benchmark tree (made by make_tree.py) into an exFAT image through exfat-fuse.

The image is made with mkfs.exfat with 4 KiB clusters, as the FAT32 image of make_image.py,
and of the same size; the tree is written through the exfat-fuse driver on a loop device (so
this needs root), every file with its size and modification time (a sparse file of the tree is
grown to its size, which the driver fills with zeros). exFAT keeps no short names and the
driver sets no hidden or system bits, so attributes.tsv is not used. Afterwards the runs of
zeros are punched out of the image, so it costs little disk.

Writes <root>/<preset>/tree.exfat.img and prints what it holds.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_image import image_bytes  # noqa: E402


def run(command, **kwargs):
    result = subprocess.run(command, **kwargs)
    if result.returncode != 0:
        sys.exit(f"make_exfat_image.py: failed ({result.returncode}): {' '.join(command[:6])}")
    return result


def copy_tree(tree, mount):
    for top, dirs, files in os.walk(tree):
        relative = os.path.relpath(top, tree)
        target = mount if relative == "." else os.path.join(mount, relative)
        for name in dirs:
            os.mkdir(os.path.join(target, name))
        for name in files:
            source = os.path.join(top, name)
            destination = os.path.join(target, name)
            status = os.lstat(source)
            if status.st_blocks * 512 < status.st_size:
                with open(destination, "wb") as f:
                    f.truncate(status.st_size)
            else:
                shutil.copyfile(source, destination)
            os.utime(destination, ns=(status.st_atime_ns, status.st_mtime_ns))
    # Directories last: writing into them changed their times.
    for top, dirs, _ in os.walk(tree):
        relative = os.path.relpath(top, tree)
        for name in dirs:
            status = os.lstat(os.path.join(top, name))
            path = os.path.join(mount, relative, name) if relative != "." else os.path.join(
                mount, name)
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--preset", choices=["large", "small"], default="large")
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--volume-gib", type=int, default=None,
                        help="the volume's size at least (default: 8 for large, 0 for small)")
    args = parser.parse_args()
    volume_gib = args.volume_gib if args.volume_gib is not None else (
        8 if args.preset == "large" else 0)
    if os.geteuid() != 0:
        sys.exit("make_exfat_image.py: needs root (a loop device and a FUSE mount)")

    out = os.path.join(os.path.abspath(args.root), args.preset)
    tree = os.path.join(out, "tree")
    image = os.path.join(out, "tree.exfat.img")
    if not os.path.isdir(tree):
        sys.exit(f"make_exfat_image.py: no tree at {tree}: run make_tree.py --preset {args.preset}")
    started = time.time()
    size = max(image_bytes(tree), volume_gib << 30)
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkfs.exfat", "-c", "4K", "-L", "KBENCH", image], stdout=subprocess.DEVNULL)

    mount = tempfile.mkdtemp(prefix="kbench-exfat-")
    loop = run(["losetup", "-f", "--show", image], capture_output=True,
               text=True).stdout.strip()
    try:
        run(["mount.exfat-fuse", loop, mount], stdout=subprocess.DEVNULL)
        try:
            copy_tree(tree, mount)
        finally:
            run(["umount", mount])
    finally:
        subprocess.run(["losetup", "-d", loop])
        os.rmdir(mount)

    run(["fallocate", "--dig-holes", image])
    info = os.stat(image)
    print(json.dumps({
        "image": image,
        "image_bytes": info.st_size,
        "disk_bytes": info.st_blocks * 512,
        "seconds": round(time.time() - started, 1),
    }))


if __name__ == "__main__":
    main()
