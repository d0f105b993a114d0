#!/usr/bin/env python3
"""The walk through each virtual-disk container against the raw image it was converted from.

Converts the large benchmark image (made by make_image.py: an 8 GiB FAT32 volume) with qemu-img
into each format the program reads, once, into --work (never into the repository), then times
`kestan 'E:\\' -P -RA` on the raw image and on each conversion in alternating rounds, warm
cache, output to /dev/null, through run_measured; prints the median times, the ratio to the raw
image's, and the peak RSS. First checks that every conversion's records equal the raw image's.
"""

import argparse
import os
import statistics
import subprocess
import sys

FORMATS = [
    ("dynamic.vhd", ["-O", "vpc"]),
    ("fixed.vhd", ["-O", "vpc", "-o", "subformat=fixed"]),
    ("dynamic.vdi", ["-O", "vdi"]),
    ("sparse.vmdk", ["-O", "vmdk"]),
    ("stream.vmdk", ["-O", "vmdk", "-o", "subformat=streamOptimized"]),
    ("split.vmdk", ["-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse"]),
    ("v3.qcow2", ["-O", "qcow2"]),
    ("compressed.qcow2", ["-O", "qcow2", "-c"]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--work", default="/tmp/kbench-vdisk")
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", default=None, help="KESTANTHREADS for every run")
    parser.add_argument("--only", default=None,
                        help="comma-separated conversions to time beside raw (e.g. "
                             "stream.vmdk,compressed.qcow2); all when not given")
    args = parser.parse_args()

    raw = os.path.join(args.root, "large", "tree.img")
    if not os.path.exists(raw):
        sys.exit(f"{raw} is missing: make it with bench/make_tree.py and bench/make_image.py")
    kestan = os.path.join(args.build, "kestan")
    launcher = os.path.join(args.build, "bench", "run_measured")
    for program in (kestan, launcher):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: configure with -DKESTAN_BENCH=ON and build")
    os.makedirs(args.work, exist_ok=True)

    images = [("raw", raw)]
    wanted = None if args.only is None else set(args.only.split(","))
    if wanted is not None and not wanted <= {name for name, _ in FORMATS}:
        sys.exit(f"--only: unknown conversions {sorted(wanted - {name for name, _ in FORMATS})}")
    for name, options in FORMATS:
        if wanted is not None and name not in wanted:
            continue
        path = os.path.join(args.work, name)
        if not os.path.exists(path):
            print(f"converting to {name} ...", flush=True)
            subprocess.run(["qemu-img", "convert", "-f", "raw"] + options + [raw, path + ".part"],
                           check=True)
            os.rename(path + ".part", path)
        images.append((name, path))

    def env_for(path, records=False):
        env = dict(os.environ, KESTANDRIVES=f"E={path}")
        env.pop("KESTANFORMAT", None)
        if records:
            env["KESTANFORMAT"] = "jsonl"
        if args.threads is not None:
            env["KESTANTHREADS"] = args.threads
        return env

    expected = subprocess.run([kestan, "E:\\", "-P"], env=env_for(raw, True),
                              stdout=subprocess.PIPE, check=True).stdout
    for name, path in images[1:]:
        got = subprocess.run([kestan, "E:\\", "-P"], env=env_for(path, True),
                             stdout=subprocess.PIPE, check=False).stdout
        if got != expected:
            sys.exit(f"{name}: the records differ from the raw image's")

    times = {name: [] for name, _ in images}
    rss = {name: 0 for name, _ in images}
    for _, path in images:  # warm-up
        subprocess.run([launcher, kestan, "E:\\", "-P", "-RA"], env=env_for(path),
                       stdout=subprocess.PIPE, check=True)
    for round_number in range(args.rounds):
        order = images[round_number % len(images):] + images[:round_number % len(images)]
        for name, path in order:
            out = subprocess.run([launcher, kestan, "E:\\", "-P", "-RA"], env=env_for(path),
                                 stdout=subprocess.PIPE, check=True).stdout.split()
            if int(out[2]) != 0:
                sys.exit(f"{name}: exit status {out[2]}")
            times[name].append(float(out[0]))
            rss[name] = max(rss[name], int(out[1]))

    base = statistics.median(times["raw"])
    # The machine may be shared: the load beside the figures says how far to trust them.
    print("load average at the end (1, 5, 15 min): " +
          ", ".join(f"{x:.1f}" for x in os.getloadavg()))
    threads = args.threads if args.threads is not None else "default"
    print(f"| image ({args.rounds} rounds, warm, KESTANTHREADS {threads}) | file size | median s "
          "| / raw | peak RSS |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for name, path in images:
        median = statistics.median(times[name])
        # A descriptor's extents lie beside it, named after it.
        stem = os.path.splitext(path)[0]
        files = [path] + [os.path.join(os.path.dirname(path), f) for f in os.listdir(os.path.dirname(path))
                          if os.path.join(os.path.dirname(path), f).startswith(stem + "-")]
        used = sum(os.stat(f).st_blocks for f in files) * 512 / (1 << 30)
        print(f"| {name} | {used:.2f} GiB | {median:.3f} | {median / base:.2f}x | "
              f"{rss[name] / 1024:.1f} MiB |")


if __name__ == "__main__":
    main()
