#!/usr/bin/env python3
"""Wide directories: one directory holding 20,000 or 65,000 subdirectories, walked on a host
drive and on a FAT32 image of the same tree.

The image is made with mcopy -s from the host tree, so the wide directory's clusters lie
between those of its subdirectories, one run of a cluster each, as mtools leaves them. Every
subdirectory has an 8.3 name (one slot each) and holds one small file.

    python3 bench/wide_dirs.py [--build DIR] [--root DIR] [--rounds N] [--sizes 20000,65000]

Prints, per size, the median wall time and peak RSS of `kestan 'D:\\' -P -RA` on the host tree
and of `kestan 'E:\\' -P -RA` on the image, and their ratio. The data lives under
<root>/wide-<size>/ (tree/, tree.img), never in the repository; it is made when missing.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

CLUSTER = 4096


def run(command, **kwargs):
    result = subprocess.run(command, **kwargs)
    if result.returncode != 0:
        sys.exit(f"wide_dirs.py: failed ({result.returncode}): {' '.join(command[:6])} ...")


def ensure_data(root, size):
    base = os.path.join(root, f"wide-{size}")
    tree = os.path.join(base, "tree")
    image = os.path.join(base, "tree.img")
    if os.path.exists(image):
        return tree, image
    started = time.time()
    wide = os.path.join(tree, "WIDE")
    os.makedirs(wide, exist_ok=True)
    for n in range(size):
        sub = os.path.join(wide, f"D{n:06d}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "F.TXT"), "w") as f:
            f.write("x")
    # Two clusters per subdirectory (its own and its file's), the wide directory and a margin;
    # FAT32 needs at least 65,525 clusters.
    total = max(size * 2 * CLUSTER + size * 32 + (64 << 20), 320 << 20)
    part = image + ".part"
    with open(part, "wb") as f:
        f.truncate(total // (1 << 20) * (1 << 20))
    run(["mkfs.fat", "-F", "32", "-S", "512", "-s", str(CLUSTER // 512), part],
        stdout=subprocess.DEVNULL)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    run(["mcopy", "-s", "-m", "-Q", "-i", part, "WIDE", "::/"], cwd=tree, env=env)
    os.rename(part, image)
    print(f"made {image} in {time.time() - started:.0f} s", flush=True)
    return tree, image


def measure(launcher, argv, env, rounds):
    times, rss = [], []
    for _ in range(rounds):
        out = subprocess.run([launcher] + argv, env=env, stdout=subprocess.PIPE, check=True)
        seconds, kib, status, _faults = out.stdout.split()
        if int(status) != 0:
            sys.exit(f"wide_dirs.py: {' '.join(argv)} exited with {status}")
        times.append(float(seconds))
        rss.append(int(kib))
    return statistics.median(times), max(rss) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="20000,65000")
    args = parser.parse_args()
    kestan = os.path.abspath(os.path.join(args.build, "kestan"))
    launcher = os.path.abspath(os.path.join(args.build, "bench", "run_measured"))
    print("| subdirectories | host s | image s | image / host | host RSS MiB | image RSS MiB |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: |")
    for size in [int(s) for s in args.sizes.split(",")]:
        tree, image = ensure_data(os.path.abspath(args.root), size)
        env = dict(os.environ, KESTANDRIVES=f"D={tree};E={image}")
        # One warm-up run of each, then alternating rounds.
        measure(launcher, [kestan, "D:\\", "-P", "-RA"], env, 1)
        measure(launcher, [kestan, "E:\\", "-P", "-RA"], env, 1)
        host_t, host_m = measure(launcher, [kestan, "D:\\", "-P", "-RA"], env, args.rounds)
        image_t, image_m = measure(launcher, [kestan, "E:\\", "-P", "-RA"], env, args.rounds)
        print(f"| {size:,} | {host_t:.3f} | {image_t:.3f} | {image_t / host_t:.2f} | "
              f"{host_m:.1f} | {image_m:.1f} |", flush=True)


if __name__ == "__main__":
    main()
