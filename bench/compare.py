#!/usr/bin/env python3
"""Times KESTAN's full report against its peers and the floor programs, and checks the goals.

For each preset (small: 20,000 files, large: 200,000 files) it runs, in alternating rounds (each
round starts one command further along the list, after one warm-up run of every command):

  host tree  kestan 'D:\\' -P -RA (KESTANTHREADS=N, and =1), du -s, ncdu -0 -x -o /dev/null,
             gdu -n -p -s -m N, bare_walk
  FAT image  kestan 'E:\\' -P -RA, mdir -/ -a, mdu, bare_image_read

all with standard output to /dev/null, and prints per command the median wall time, the ratio
of KESTAN's median to it, the peak RSS, and the syscalls per entry (one extra run under
strace -f -c). Then the goals, each with its verdict. Trees and images are made under --root
(default /tmp/kbench) by make_tree.py and make_image.py when missing.

--cold drops the page cache (sync; echo 3 > /proc/sys/vm/drop_caches, as root) before every
run of the host side, which is all it times then.

  bench/compare.py [--preset small|large|both] [--rounds N] [--build DIR] [--no-strace]
                   [--threads N] [--cold] [--nice N] [--json FILE] [--markdown FILE]
"""

import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


class Command:
    def __init__(self, name, argv, side, env=None, kestan=False, floor=False):
        self.name = name
        self.argv = argv
        self.side = side  # "host" or "image"
        self.env = env
        self.kestan = kestan
        self.floor = floor
        self.times = []
        self.rss_kib = []
        self.faults = []
        self.syscalls = None
        self.failed = None


def drop_caches():
    """Empties the page cache, the dentries and the inodes, so the next run reads from disk."""
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run_once(command, launcher, cold=False):
    """Runs the command through the launcher, its output to /dev/null; returns (seconds, peak
    RSS in KiB, page faults). Cold: the page cache dropped first."""
    if cold:
        drop_caches()
    result = subprocess.run([launcher] + command.argv, env=command.env, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, check=True)
    seconds, rss, status, faults = result.stdout.split()
    if int(status) != 0:
        command.failed = f"exit status {int(status)}"
    return float(seconds), int(rss), int(faults)


def count_syscalls(command, scratch):
    """The number of system calls of one run, all processes included, by strace -f -c."""
    out = os.path.join(scratch, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", out] + command.argv, env=command.env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    calls = {}
    total = None
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] == "total":
                total = int(fields[3])
            elif len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]) and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    os.remove(out)
    return total, calls


def ensure_data(preset, root):
    base = os.path.join(root, preset)
    if not os.path.exists(os.path.join(base, "manifest.json")):
        print(f"making the {preset} tree ...", flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_tree.py"), "--preset", preset,
                        "--root", root], check=True, stdout=subprocess.DEVNULL)
        if os.path.exists(os.path.join(base, "tree.img")):
            os.remove(os.path.join(base, "tree.img"))
    if not os.path.exists(os.path.join(base, "tree.img")):
        print(f"making the {preset} image ...", flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_image.py"), "--preset", preset,
                        "--root", root], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(base, "manifest.json")) as f:
        return base, json.load(f)


def kestan_totals(kestan, env, area):
    """Files and bytes of the area as KESTAN reports them, from a run with wide columns."""
    result = subprocess.run([kestan, area, "-P", "-RA", "-FN40C14S18"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    text = result.stdout.decode("latin-1")
    for line in text.splitlines():
        if line.startswith(area + "*.* & subs"):
            count = line[40:54].replace(",", "").strip() or "0"
            size = line[54:72].replace(",", "").strip() or "0"
            return int(count), int(size)
    return None


def core_counts(text):
    """The core counts of --cores ("1,2,4,8,all"), "all" being every processor."""
    counts = []
    for part in filter(None, (p.strip() for p in text.split(","))):
        n = (os.cpu_count() or 1) if part == "all" else int(part)
        if n >= 1 and n not in counts:
            counts.append(min(n, os.cpu_count() or 1))
    return counts


def by_cores(tree, build, kestan, kenv, counts):
    """KESTAN, gdu and the parallel bare walk held to the first N processors (taskset), with
    as many threads: KESTANTHREADS=N, gdu -m N with GOMAXPROCS=N, bare_walk TREE N."""
    rows = []
    for n in counts:
        pin = ["taskset", "-c", f"0-{n - 1}"]
        rows += [
            Command(f"kestan, {n} cores", pin + [kestan, "D:\\", "-P", "-RA"], "host",
                    dict(kenv, KESTANTHREADS=str(n))),
            Command(f"gdu, {n} cores", pin + ["gdu", "-n", "-p", "-s", "-c", "-m", str(n), tree],
                    "host", dict(os.environ, GOMAXPROCS=str(n))),
            Command(f"bare_walk, {n} threads",
                    pin + [os.path.join(build, "bench", "bare_walk"), tree, str(n)], "host",
                    floor=True),
        ]
    return rows


def commands_for(base, build, kestan, threads, cold, counts=()):
    tree = os.path.join(base, "tree")
    image = os.path.join(base, "tree.img")
    kenv = dict(os.environ, KESTANDRIVES=f"D={tree};E={image}", KESTANTHREADS=str(threads))
    kenv.pop("KESTANCMD", None)
    kenv1 = dict(kenv, KESTANTHREADS="1")
    menv = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    floors = os.path.join(build, "bench")
    host = [
        Command("kestan D:\\ -P -RA", [kestan, "D:\\", "-P", "-RA"], "host", kenv, kestan=True),
        Command("kestan, one thread", [kestan, "D:\\", "-P", "-RA"], "host", kenv1),
        Command("du -s", ["du", "-s", tree], "host"),
        Command("ncdu -0 -x -o /dev/null", ["ncdu", "-0", "-x", "-o", "/dev/null", tree], "host"),
        Command(f"gdu -n -p -s -m {threads}",
                ["gdu", "-n", "-p", "-s", "-c", "-m", str(threads), tree], "host",
                dict(os.environ, GOMAXPROCS=str(threads))),
        Command("bare_walk", [os.path.join(floors, "bare_walk"), tree], "host", floor=True),
    ] + by_cores(tree, build, kestan, kenv, counts)
    if cold:
        return host
    return host + [
        Command("kestan E:\\ -P -RA", [kestan, "E:\\", "-P", "-RA"], "image", kenv, kestan=True),
        Command("mdir -/ -a", ["mdir", "-i", image, "-/", "-a", "::/"], "image", menv),
        Command("mdu", ["mdu", "-i", image, "::/"], "image", menv),
        Command("bare_image_read", [os.path.join(floors, "bare_image_read"), image], "image",
                floor=True),
    ]


def measure(preset, args):
    base, manifest = ensure_data(preset, args.root)
    entries = manifest["entries"]
    commands = commands_for(base, args.build, args.kestan, args.threads, args.cold,
                            core_counts(args.cores))
    print(f"\n== {preset}: {manifest['files']:,} files, {manifest['directories']:,} directories "
          f"below the root, {args.rounds} rounds, {args.threads} threads"
          f"{', cold cache' if args.cold else ''}", flush=True)

    # The floors and KESTAN must see the whole tree, or their times mean nothing.
    checks = []
    for command in commands:
        if command.floor:
            out = subprocess.run(command.argv, stdout=subprocess.PIPE, check=False).stdout.split()
            seen = (int(out[1]), int(out[3])) if len(out) >= 4 else None
            if seen != (manifest["files"], manifest["directories"]):
                checks.append(f"{command.name} saw {seen}, expected "
                              f"{(manifest['files'], manifest['directories'])}")
        elif command.kestan:
            area = next(a for a in command.argv if a.endswith(":\\"))
            seen = kestan_totals(args.kestan, command.env, area)
            if seen != (manifest["files"], manifest["apparent_bytes"]):
                checks.append(f"{command.name} reports files and bytes {seen}, expected "
                              f"{(manifest['files'], manifest['apparent_bytes'])}")
    for line in checks:
        print("  CHECK FAILED:", line)

    if not args.cold:
        for command in commands:  # warm-up: caches and page cache
            run_once(command, args.launcher)
    for round_index in range(args.rounds):
        for k in range(len(commands)):
            command = commands[(round_index + k) % len(commands)]
            seconds, rss, faults = run_once(command, args.launcher, args.cold)
            command.times.append(seconds)
            command.rss_kib.append(rss)
            command.faults.append(faults)
    if not args.no_strace:
        for command in commands:
            command.syscalls = count_syscalls(command, base)

    result = {"preset": preset, "entries": entries, "files": manifest["files"],
              "threads": args.threads, "cold": args.cold, "checks": checks, "commands": {}}
    for side in ("host", "image"):
        side_commands = [c for c in commands if c.side == side]
        if not side_commands:
            continue
        kestan = next(c for c in side_commands if c.kestan)
        k_median = statistics.median(kestan.times)
        print(f"\n  {side:5} {'command':26} {'median s':>9} {'min s':>7} {'KESTAN/it':>9} "
              f"{'peak RSS':>9} {'faults':>7} {'syscalls':>9} {'/entry':>7} {'us/entry':>8}")
        for c in side_commands:
            median = statistics.median(c.times)
            total_calls = c.syscalls[0] if c.syscalls else None
            row = {
                "median_s": median,
                "min_s": min(c.times),
                "times_s": c.times,
                "kestan_ratio": k_median / median,
                "peak_rss_kib": max(c.rss_kib),
                "page_faults": statistics.median(c.faults),
                "syscalls": total_calls,
                "syscalls_per_entry": total_calls / entries if total_calls else None,
                "top_syscalls": dict(sorted(c.syscalls[1].items(), key=lambda kv: -kv[1])[:6])
                if c.syscalls else None,
                "us_per_entry": median * 1e6 / entries,
                "failed": c.failed,
            }
            result["commands"][c.name] = row
            calls = f"{total_calls:>9,}" if total_calls else f"{'-':>9}"
            per = f"{row['syscalls_per_entry']:>7.2f}" if total_calls else f"{'-':>7}"
            note = f"  FAILED: {c.failed}" if c.failed else ""
            print(f"        {c.name:26} {median:>9.3f} {row['min_s']:>7.3f} "
                  f"{row['kestan_ratio']:>8.2f}x {row['peak_rss_kib'] / 1024:>7.1f}Mi "
                  f"{row['page_faults']:>7.0f} {calls} {per} {row['us_per_entry']:>8.2f}{note}")
    return result


def verdicts(results, cold=False):
    """The goals, each as (text, measured, passed); None for passed when it cannot be told."""
    goals = []
    large = results.get("large")
    small = results.get("small")

    def cmd(result, name):
        return result["commands"][name]

    def gdu_of(result):
        return next(v for n, v in result["commands"].items() if n.startswith("gdu"))

    if large:
        # Read-ahead: against the one-thread floor, and the peers at the same number of threads.
        k = cmd(large, "kestan D:\\ -P -RA")["median_s"]
        walk = cmd(large, "bare_walk")["median_s"]
        threads = large["threads"]
        if cold:
            goals.append(("host, large, cold: KESTAN <= 0.35x bare walk", f"{k / walk:.2f}x",
                          k / walk <= 0.35))
        else:
            du = cmd(large, "du -s")["median_s"]
            gdu = gdu_of(large)["median_s"]
            goals.append(("host, large: KESTAN <= 0.5x bare walk", f"{k / walk:.2f}x",
                          k / walk <= 0.5))
            goals.append(("host, large: KESTAN >= 2x faster than du -s", f"{du / k:.2f}x faster",
                          du / k >= 2))
            goals.append((f"host, large: KESTAN faster than gdu, {threads} threads",
                          f"{gdu / k:.2f}x faster", gdu / k > 1))
        # By core count: ahead of gdu on the same cores, and near the parallel floor.
        counts = sorted(int(n.split()[1]) for n in large["commands"]
                        if n.startswith("kestan, ") and n.endswith(" cores"))
        for n in counts:
            kn = cmd(large, f"kestan, {n} cores")["median_s"]
            gn = cmd(large, f"gdu, {n} cores")["median_s"]
            bn = cmd(large, f"bare_walk, {n} threads")["median_s"]
            if n == counts[-1] and n > 1:
                goals.append((f"host, large, all {n} cores: KESTAN <= 0.8x gdu", f"{kn / gn:.2f}x",
                              kn / gn <= 0.8))
                goals.append((f"host, large, all {n} cores: KESTAN <= 1.5x parallel bare walk",
                              f"{kn / bn:.2f}x", kn / bn <= 1.5))
            elif n > 1:
                goals.append((f"host, large, {n} cores: KESTAN ahead of gdu", f"{kn / gn:.2f}x",
                              kn < gn))
        for preset, result in (("large", large), ("small", small)):
            if result:
                rss = cmd(result, "kestan D:\\ -P -RA")["peak_rss_kib"]
                goals.append((f"host, {preset}: peak RSS <= 8 MiB, {threads} threads",
                              f"{rss / 1024:.1f} MiB", rss <= 8 * 1024))
    if cold:
        return goals
    if large:
        k = cmd(large, "kestan D:\\ -P -RA")["median_s"]
        du = cmd(large, "du -s")["median_s"]
        walk = cmd(large, "bare_walk")["median_s"]
        goals.append(("host, large: KESTAN <= 1.0x du -s", f"{k / du:.2f}x", k / du <= 1.0))
        goals.append(("host, large: KESTAN <= 1.1x bare walk", f"{k / walk:.2f}x",
                      k / walk <= 1.1))
        ki = cmd(large, "kestan E:\\ -P -RA")["median_s"]
        mdir = cmd(large, "mdir -/ -a")["median_s"]
        bare = cmd(large, "bare_image_read")["median_s"]
        goals.append(("image, large: KESTAN >= 8x faster than mdir -/ -a",
                      f"{mdir / ki:.2f}x faster", mdir / ki >= 8))
        goals.append(("image, large: KESTAN <= 2x bare image read", f"{ki / bare:.2f}x",
                      ki / bare <= 2))
        for area, side in (("D:\\", "host"), ("E:\\", "image")):
            rss = cmd(large, f"kestan {area} -P -RA")["peak_rss_kib"]
            goals.append((f"{side}, large: peak RSS <= 8 MiB", f"{rss / 1024:.1f} MiB",
                          rss <= 8 * 1024))
            if small:
                srss = cmd(small, f"kestan {area} -P -RA")["peak_rss_kib"]
                goals.append((f"{side}: peak RSS large <= 1.25x small", f"{rss / srss:.2f}x",
                              rss / srss <= 1.25))
            else:
                goals.append((f"{side}: peak RSS large <= 1.25x small", "needs small", None))
    if large and small:
        for area, side in (("D:\\", "host"), ("E:\\", "image")):
            name = f"kestan {area} -P -RA"
            lper = cmd(large, name)["median_s"] / large["entries"]
            sper = cmd(small, name)["median_s"] / small["entries"]
            goals.append((f"{side}: time per entry, large within 10% of small",
                          f"{lper / sper:.2f}x", abs(lper / sper - 1) <= 0.10))
    return goals


def markdown(results, goals, rounds, cold=False):
    """The figures as Markdown tables, for bench/README.md."""
    cache = "cold-cache" if cold else "warm-cache"
    lines = [f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} processors (nproc), "
             f"{platform.machine()}, Linux {platform.release()}; medians of {rounds} alternating "
             f"{cache} rounds.", ""]
    for preset, result in results.items():
        lines += [f"{preset}: {result['files']:,} files, {result['entries']:,} entries",
                  "",
                  "| side | command | median s | KESTAN / it | peak RSS MiB | page faults "
                  "| syscalls / entry | us / entry |",
                  "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for name, row in result["commands"].items():
            side = "image" if name.startswith(("kestan E", "mdir", "mdu", "bare_image")) else "host"
            per = f"{row['syscalls_per_entry']:.2f}" if row["syscalls_per_entry"] else "-"
            lines.append(f"| {side} | `{name}` | {row['median_s']:.3f} | "
                         f"{row['kestan_ratio']:.2f} | {row['peak_rss_kib'] / 1024:.1f} | "
                         f"{row['page_faults']:.0f} | {per} | {row['us_per_entry']:.2f} |")
        lines.append("")
    if goals:
        lines += ["| goal | measured | verdict |", "| --- | --- | --- |"]
        for text, measured, passed in goals:
            verdict = "n/a" if passed is None else ("met" if passed else "**missed**")
            lines.append(f"| {text} | {measured} | {verdict} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--preset", choices=["small", "large", "both"], default="both")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(REPO, "build"),
                        help="build directory configured with -DKESTAN_BENCH=ON")
    parser.add_argument("--kestan", help="the program (default: BUILD/kestan)")
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--no-strace", action="store_true", help="skip the syscall counts")
    parser.add_argument("--threads", type=int, default=min(len(os.sched_getaffinity(0)), 9),
                        help="KESTANTHREADS for KESTAN and cores for gdu (default: KESTAN's own "
                             "default, one thread per processor it may use, up to 9)")
    parser.add_argument("--cores", default="1,2,4,8,all",
                        help="core counts for the rows held to N processors (taskset): KESTAN "
                             "with N threads, gdu -m N, the parallel bare walk; '' for none")
    parser.add_argument("--cold", action="store_true",
                        help="drop the page cache before every run (root), host side only")
    parser.add_argument("--nice", type=int, default=0,
                        help="change the priority of the runs by this much (below 0 needs root): "
                             "on a busy machine, -10 keeps other work from skewing the figures")
    parser.add_argument("--json", help="write the figures to this file as well")
    parser.add_argument("--markdown", help="write the figures as Markdown tables to this file")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.root = os.path.abspath(args.root)
    args.kestan = os.path.abspath(args.kestan or os.path.join(args.build, "kestan"))
    if args.rounds < 1:
        sys.exit("compare.py: --rounds must be 1 or more")
    args.launcher = os.path.join(args.build, "bench", "run_measured")
    needed = [args.kestan, args.launcher] + [
        os.path.join(args.build, "bench", p) for p in ("bare_walk", "bare_image_read")]
    missing = [p for p in needed if not os.access(p, os.X_OK)]
    tools = ["du", "ncdu", "gdu", "mdir", "mdu", "mcopy", "mkfs.fat", "taskset"] + (
        [] if args.no_strace else ["strace"])
    missing += [t for t in tools if subprocess.run(["which", t], stdout=subprocess.DEVNULL)
                .returncode != 0]
    if missing:
        sys.exit("compare.py: missing " + ", ".join(missing) + "\n  build: cmake -S . -B build "
                 "-DKESTAN_BENCH=ON && cmake --build build -j8\n  tools: apt-get install ncdu "
                 "mtools dosfstools strace")

    if args.cold and not os.access("/proc/sys/vm/drop_caches", os.W_OK):
        sys.exit("compare.py: --cold needs to write /proc/sys/vm/drop_caches (run as root)")
    if args.cold:
        args.no_strace = True  # a run under strace would be a warm one
    if args.nice:
        os.nice(args.nice)
    started = time.time()
    presets = ["small", "large"] if args.preset == "both" else [args.preset]
    results = {p: measure(p, args) for p in presets}
    goals = verdicts(results, args.cold)
    if goals:
        print("\n  goal                                                measured        verdict")
    else:
        print("\n  (the goals are judged on the large preset)")
    for text, measured, passed in goals:
        verdict = "n/a" if passed is None else ("met" if passed else "MISSED")
        print(f"  {text:55} {measured:15} {verdict}")
    seconds = time.time() - started
    cache = "cold-cache" if args.cold else "warm-cache"
    print(f"\n{time.strftime('%Y-%m-%d')}, nproc {os.cpu_count()}, {platform.machine()}, "
          f"kernel {platform.release()}; medians of {args.rounds} alternating {cache} "
          f"rounds; {seconds:.0f} s in all")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": time.strftime("%Y-%m-%d"), "nproc": os.cpu_count(),
                       "rounds": args.rounds, "results": results,
                       "goals": [{"goal": g, "measured": m, "met": p} for g, m, p in goals]},
                      f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(results, goals, args.rounds, args.cold))
    sys.exit(1 if any(r["checks"] for r in results.values()) else 0)


if __name__ == "__main__":
    main()
