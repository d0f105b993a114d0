#!/usr/bin/env python3
"""Copies a benchmark tree (made by make_tree.py) into a FAT32 image with mtools.

The image has 4 KiB clusters and room for the tree plus a margin; the large preset's volume is
8 GiB at least (a FAT of 8 MiB, four times the cache the program keeps of it), the small one's
as small as its tree allows. Every file keeps its
modification time; the files marked in attributes.tsv get the read-only, hidden and system bits
(every name with a leading dot is hidden, as on the host). mtools makes the 8.3 aliases of the
long names. Afterwards the runs of zeros that the sparse files left in the image are punched
out, so the image, like the tree, costs little disk.

Writes <root>/<preset>/tree.img and prints what it holds.
"""

import argparse
import json
import os
import subprocess
import sys
import time

CLUSTER = 4096


def run(command, **kwargs):
    result = subprocess.run(command, **kwargs)
    if result.returncode != 0:
        sys.exit(f"make_image.py: failed ({result.returncode}): {' '.join(command[:6])} ...")


def image_bytes(tree):
    """Room for every file rounded to clusters, each directory's entries, and a margin."""
    data = 0
    entries = 0
    for top, dirs, files in os.walk(tree):
        names = dirs + files
        entries += 2 + sum(2 + len(name.encode("utf-16-le")) // 26 for name in names)
        data += CLUSTER  # the directory's first cluster
        for name in files:
            size = os.lstat(os.path.join(top, name)).st_size
            data += (size + CLUSTER - 1) // CLUSTER * CLUSTER
    data += entries * 32
    total = int(data * 1.1) + (64 << 20)
    # FAT32 needs at least 65,525 clusters.
    return max(total, 320 << 20) // (1 << 20) * (1 << 20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--preset", choices=["large", "small"], default="large")
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--volume-gib", type=int, default=None,
                        help="the volume's size at least (default: 8 for large, 0 for small)")
    args = parser.parse_args()
    volume_gib = args.volume_gib if args.volume_gib is not None else (
        8 if args.preset == "large" else 0)

    out = os.path.join(os.path.abspath(args.root), args.preset)
    tree = os.path.join(out, "tree")
    image = os.path.join(out, "tree.img")
    if not os.path.isdir(tree):
        sys.exit(f"make_image.py: no tree at {tree}: run make_tree.py --preset {args.preset}")
    started = time.time()
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null", LANG="C.UTF-8",
               LC_ALL="C.UTF-8")

    size = max(image_bytes(tree), volume_gib << 30)
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        f.truncate(size)
    run(["mkfs.fat", "-F", "32", "-S", "512", "-s", str(CLUSTER // 512), "-n", "KBENCH", image],
        stdout=subprocess.DEVNULL)

    # One mcopy for the whole tree: -s recursive, -m keep the times, -Q stop at the first error.
    top_names = sorted(os.listdir(tree))
    run(["mcopy", "-s", "-m", "-Q", "-i", image] + top_names + ["::/"], cwd=tree, env=env)

    # The attribute bits, many files to one mattrib call.
    groups = {}
    with open(os.path.join(out, "attributes.tsv"), encoding="utf-8") as f:
        for line in f:
            letters, path = line.rstrip("\n").split("\t", 1)
            for letter in letters.replace("-", ""):
                groups.setdefault(letter, []).append("::/" + path)
    marked = {}
    for letter, paths in sorted(groups.items()):
        marked[letter] = len(paths)
        for start in range(0, len(paths), 400):
            run(["mattrib", "-i", image, "+" + letter] + paths[start:start + 400], env=env)

    run(["fallocate", "--dig-holes", image])
    info = os.stat(image)
    print(json.dumps({
        "image": image,
        "image_bytes": info.st_size,
        "disk_bytes": info.st_blocks * 512,
        "read_only": marked.get("r", 0),
        "hidden": marked.get("h", 0),
        "system": marked.get("s", 0),
        "seconds": round(time.time() - started, 1),
    }))


if __name__ == "__main__":
    main()
