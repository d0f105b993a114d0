#!/usr/bin/env python3
"""Times KESTAN's full report (-P -RA) on the FAT32 image and the exFAT image of the same tree.

Alternating warm-cache rounds (one warm-up of each first), output to /dev/null; prints the
median and the fastest run of each, the median processor time (user + system, of the process
and its threads), the exFAT / FAT32 ratios, and the machine's load average before and after
(other work on the machine moves the figures). With --passes N the whole is repeated N times
and a last line says in how many passes the median ratio was within --goal (1.3 unless told):
one pass on a shared machine says little. The images are those of make_image.py and
make_exfat_image.py under <root>/<preset>/.

    python3 bench/exfat_vs_fat.py --preset large --rounds 41 --passes 3 [--threads N] [--kestan PATH]
        [--fat-kestan PATH]

--fat-kestan times the FAT32 image with another build (the FAT drive of another branch, say).
"""

import argparse
import os
import statistics
import subprocess
import time


def run_once(kestan, image, threads):
    """Wall time and processor time (user + system) of one full report on image."""
    env = dict(os.environ, KESTANDRIVES="E=" + image)
    if threads is not None:
        env["KESTANTHREADS"] = str(threads)
    started = time.perf_counter()
    child = subprocess.Popen([kestan, "E:\\", "-P", "-RA"], env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"{kestan} on {image} ended with status {status}")
    return wall, usage.ru_utime + usage.ru_stime


def one_pass(args, images):
    """One pass of alternating rounds: its median exFAT / FAT32 ratio."""
    times = {name: [] for name in images}
    cpu = {name: [] for name in images}
    load_before = os.getloadavg()[0]
    for round_number in range(args.rounds + 1):
        names = list(images) if round_number % 2 == 0 else list(images)[::-1]
        for name in names:
            kestan = args.fat_kestan if name == "FAT32" and args.fat_kestan else args.kestan
            wall, used = run_once(kestan, images[name], args.threads)
            if round_number > 0:
                times[name].append(wall)
                cpu[name].append(used)
    for name, values in times.items():
        print(f"{name}: median {statistics.median(values):.3f} s, fastest {min(values):.3f} s, "
              f"processor time median {statistics.median(cpu[name]):.3f} s")
    print(f"load average (1 minute): {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
    fat, exfat = times["FAT32"], times["exFAT"]
    ratio = statistics.median(exfat) / statistics.median(fat)
    print(f"exFAT / FAT32: median {ratio:.2f}x, fastest {min(exfat) / min(fat):.2f}x, "
          f"processor time {statistics.median(cpu['exFAT']) / statistics.median(cpu['FAT32']):.2f}x")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--preset", choices=["large", "small"], default="large")
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--passes", type=int, default=1)
    parser.add_argument("--goal", type=float, default=1.3, help="the median ratio aimed at")
    parser.add_argument("--threads", type=int, default=None, help="KESTANTHREADS for both runs")
    parser.add_argument("--kestan", default="build/kestan")
    parser.add_argument("--fat-kestan", default=None, help="the build timed on the FAT32 image")
    args = parser.parse_args()
    base = os.path.join(os.path.abspath(args.root), args.preset)
    images = {"FAT32": os.path.join(base, "tree.img"), "exFAT": os.path.join(base, "tree.exfat.img")}
    ratios = []
    for number in range(args.passes):
        if args.passes > 1:
            print(f"pass {number + 1} of {args.passes}")
        ratios.append(one_pass(args, images))
    if args.passes > 1:
        met = sum(1 for ratio in ratios if ratio <= args.goal)
        shown = ", ".join(f"{ratio:.2f}x" for ratio in ratios)
        print(f"median ratios {shown}: within {args.goal}x in {met} of {args.passes} passes")


if __name__ == "__main__":
    main()
