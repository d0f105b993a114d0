#!/usr/bin/env python3
"""How long KESTAN takes to load a baseline (KESTANBASELINE) of many directories.

Writes a stream of records as KESTANFORMAT=jsonl writes them, one header and two records (own
and subs) per directory, for --directories directories (default 1,000,000), then times the
program on an empty directory with and without that baseline, in alternating rounds, and
prints the medians, their difference (the load) and the peak RSS of each.

    python3 bench/baseline_load.py [--build build] [--directories 1000000] [--rounds 5]
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


FIGURES = ('"files":3,"executable":0,"big":0,"archive":3,"hidden":0,"system":0,'
           '"read_only":0,"bytes":12345,"allocated_bytes":16384,"latest":"2026-12-20"')


def record(out, dos, host, name, depth, line):
    out.write(f'{{"type":"directory","dos_path":"{dos}","pattern":"*.*","long_name":"{name}",'
              f'"host_path":"{host}","depth":{depth},"line":"{line}",{FIGURES}}}\n')


def write_baseline(path, count):
    """A tree of about count directories in mode A's order: 100 leaves under each middle
    directory, 100 middles under each top one; a directory with subdirectories has its own line
    before them and its line with theirs after them, a leaf one line."""
    with open(path, "w", encoding="ascii") as out:
        out.write('{"type":"header","format":1,"program":"kestan","version":"2.3"}\n')
        record(out, "C:\\\\DATA", "/data", "data", 0, "own")
        for top in range((count + 9999) // 10000):
            tdos, thost = f"C:\\\\DATA\\\\D{top:04d}", f"/data/d{top:04d}"
            record(out, tdos, thost, f"d{top:04d}", 1, "own")
            for middle in range(100):
                mdos, mhost = f"{tdos}\\\\M{middle:02d}", f"{thost}/m{middle:02d}"
                record(out, mdos, mhost, f"m{middle:02d}", 2, "own")
                for leaf in range(100):
                    record(out, f"{mdos}\\\\L{leaf:02d}", f"{mhost}/l{leaf:02d}",
                           f"l{leaf:02d}", 3, "own")
                record(out, mdos, mhost, f"m{middle:02d}", 2, "subs")
            record(out, tdos, thost, f"d{top:04d}", 1, "subs")
        record(out, "C:\\\\DATA", "/data", "data", 0, "subs")


def timed(command, environment):
    start = time.perf_counter()
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    subprocess.run(command, env=environment, check=True, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, max(before, after)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--directories", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    kestan = os.path.join(arguments.build, "kestan")
    with tempfile.TemporaryDirectory() as work:
        baseline = os.path.join(work, "baseline.jsonl")
        write_baseline(baseline, arguments.directories)
        empty = os.path.join(work, "empty")
        os.mkdir(empty)
        plain = dict(os.environ)
        plain.pop("KESTANBASELINE", None)
        compared = dict(plain, KESTANBASELINE=baseline)
        without, with_baseline = [], []
        for _ in range(arguments.rounds):
            without.append(timed([kestan, empty, "-P"], plain)[0])
            with_baseline.append(timed([kestan, empty, "-P"], compared)[0])
        # Peak RSS: one run of each on its own, so that the larger one does not hide the other.
        rss = subprocess.run(["/usr/bin/time", "-f", "%M", kestan, empty, "-P"], env=compared,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        size = os.path.getsize(baseline)
    base, loaded = statistics.median(without), statistics.median(with_baseline)
    print(f"baseline: {arguments.directories:,} directories, {size / 1e6:.0f} MB")
    print(f"without: {base:.3f} s  with: {loaded:.3f} s  load: {loaded - base:.3f} s "
          f"(medians of {arguments.rounds})")
    print(f"peak RSS with the baseline: {rss.stderr.strip().splitlines()[-1]} KiB")
    return 0 if loaded - base < 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
