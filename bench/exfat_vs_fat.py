#!/usr/bin/env python3
"""Times KESTAN's full report (-P -RA) on the FAT32 image and the exFAT image of the same tree.

Alternating warm-cache rounds (one warm-up of each first), output to /dev/null; prints the
median and the fastest run of each, the exFAT / FAT32 ratios, and the machine's load average
before and after (other work on the machine moves the figures). The images are those of
make_image.py and make_exfat_image.py under <root>/<preset>/.

    python3 bench/exfat_vs_fat.py --preset large --rounds 15 [--threads N] [--kestan PATH]
"""

import argparse
import os
import statistics
import subprocess
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--preset", choices=["large", "small"], default="large")
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--threads", type=int, default=None, help="KESTANTHREADS for both runs")
    parser.add_argument("--kestan", default="build/kestan")
    args = parser.parse_args()
    base = os.path.join(os.path.abspath(args.root), args.preset)
    images = {"FAT32": os.path.join(base, "tree.img"), "exFAT": os.path.join(base, "tree.exfat.img")}
    times = {name: [] for name in images}
    load_before = os.getloadavg()[0]
    for round_number in range(args.rounds + 1):
        names = list(images) if round_number % 2 == 0 else list(images)[::-1]
        for name in names:
            env = dict(os.environ, KESTANDRIVES="E=" + images[name])
            if args.threads is not None:
                env["KESTANTHREADS"] = str(args.threads)
            started = time.perf_counter()
            subprocess.run([args.kestan, "E:\\", "-P", "-RA"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            if round_number > 0:
                times[name].append(time.perf_counter() - started)
    for name, values in times.items():
        print(f"{name}: median {statistics.median(values):.3f} s, fastest {min(values):.3f} s")
    print(f"load average (1 minute): {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
    fat, exfat = times["FAT32"], times["exFAT"]
    print(f"exFAT / FAT32: median {statistics.median(exfat) / statistics.median(fat):.2f}x, "
          f"fastest {min(exfat) / min(fat):.2f}x")


if __name__ == "__main__":
    main()
