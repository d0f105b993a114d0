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

Modes (one flag each; they replace the warm rows, run in this order when several are given,
and set up and tear down all they need, whatever ends the run):

  --cold    the page cache dropped (sync; echo 3 > /proc/sys/vm/drop_caches, root; skipped
            with a message otherwise) before every run: KESTAN, gdu, du -s and the bare walk,
            at --threads and at 1, on the large tree (or --preset)
  --remote  the small tree (or --preset) through sshfs to this machine, by an sshd of the
            script's own (its keys in a temporary folder, a spare port of 127.0.0.1), mounted
            anew before every run, with sshfs's default caches and with dir_cache=no: KESTAN,
            gdu, du -s (root: FUSE; needs openssh-server and sshfs)
  --huge    the 2,200,000-entry tree and the 220,000-entry one, both made sparse on one tmpfs
            and removed after: KESTAN at --threads and at 1, gdu, the bare walk; time per entry
  --memory  peak RSS of KESTAN on the small and large trees, on one directory of 1,000,000
            files and on 20 nested levels of 50,000 (those two made on a tmpfs, removed after),
            with du, ncdu and gdu on the wide one

  bench/compare.py [--preset small|large|both] [--rounds N] [--build DIR] [--no-strace]
                   [--threads N] [--cold] [--remote] [--huge] [--memory] [--nice N]
                   [--json FILE] [--markdown FILE]
"""

import argparse
import contextlib
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

import fixtures

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


class Command:
    def __init__(self, name, argv, side, env=None, kestan=False, floor=False, prepare=None,
                 reference=None, entries=None):
        self.name = name
        self.argv = argv
        self.side = side  # "host" or "image"
        self.env = env
        self.kestan = kestan
        self.floor = floor
        self.prepare = prepare  # called before every run, untimed (a cache drop, a remount)
        self.reference = reference  # the KESTAN row that the "KESTAN / it" column divides
        self.entries = entries  # the entries of the tree it walks, for the modes' tables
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


def run_once(command, launcher):
    """Runs the command through the launcher, its output to /dev/null; returns (seconds, peak
    RSS in KiB, page faults)."""
    result = fixtures.run_group([launcher] + command.argv, env=command.env,
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        sys.exit(f"compare.py: {launcher} failed ({result.returncode})")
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
    result = fixtures.run_group([kestan, area, "-P", "-RA", "-FN40C14S18"], env=env,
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


def commands_for(base, build, kestan, threads, counts=()):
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
    commands = commands_for(base, args.build, args.kestan, args.threads, core_counts(args.cores))
    print(f"\n== {preset}: {manifest['files']:,} files, {manifest['directories']:,} directories "
          f"below the root, {args.rounds} rounds, {args.threads} threads", flush=True)

    checks = check_counts(commands, manifest, args.kestan)
    alternate(commands, args.rounds, args.launcher, warm_up=True)
    if not args.no_strace:
        for command in commands:
            command.syscalls = count_syscalls(command, base)

    result = {"preset": preset, "entries": entries, "files": manifest["files"],
              "threads": args.threads, "checks": checks, "commands": {}}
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


def check_counts(commands, manifest, kestan):
    """The floors and KESTAN must see the whole tree, or their times mean nothing: the lines
    that say where they do not, printed too."""
    checks = []
    for command in commands:
        if command.prepare:
            command.prepare()
        if command.floor:
            out = fixtures.run_group(command.argv, stdout=subprocess.PIPE).stdout.split()
            seen = (int(out[1]), int(out[3])) if len(out) >= 4 else None
            if seen != (manifest["files"], manifest["directories"]):
                checks.append(f"{command.name} saw {seen}, expected "
                              f"{(manifest['files'], manifest['directories'])}")
        elif command.kestan:
            area = next(a for a in command.argv if a.endswith(":\\"))
            seen = kestan_totals(kestan, command.env, area)
            if seen != (manifest["files"], manifest["apparent_bytes"]):
                checks.append(f"{command.name} reports files and bytes {seen}, expected "
                              f"{(manifest['files'], manifest['apparent_bytes'])}")
    for line in checks:
        print("  CHECK FAILED:", line, flush=True)
    return checks


def alternate(commands, rounds, launcher, warm_up):
    """Runs every command once per round, round r starting with command r, after one warm-up
    run of each when asked; each command's prepare runs before each of its runs, untimed."""
    if warm_up:
        for command in commands:
            if command.prepare:
                command.prepare()
            run_once(command, launcher)
    for round_index in range(rounds):
        for k in range(len(commands)):
            command = commands[(round_index + k) % len(commands)]
            if command.prepare:
                command.prepare()
            seconds, rss, faults = run_once(command, launcher)
            command.times.append(seconds)
            command.rss_kib.append(rss)
            command.faults.append(faults)


# The modes (--cold, --remote, --huge, --memory): each times its own rows, one table, and
# judges them against the goals, the verdict printed beside the row it is judged on.

def checked(argv, **kwargs):
    """Runs a step of a mode's set-up in a process group of its own (killed if the run is
    interrupted, so that nothing keeps writing to a tmpfs about to go); a failure ends the run."""
    if fixtures.run_group(argv, **kwargs).returncode != 0:
        raise RuntimeError(f"failed: {' '.join(argv[:4])} ...")


def load():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def goal(row, text, measured, passed):
    """A verdict on one row: passed True or False against a goal, None for a figure that is
    shown beside the goals but is not one of them."""
    return {"row": row, "goal": text, "measured": measured, "met": passed}


def verdict_word(passed):
    return "info" if passed is None else ("met" if passed else "MISSED")


def mode_table(mode, title, commands, goals, rounds, started_load):
    """Prints the mode's rows with their verdicts and returns them as a record."""
    print(f"\n== {title}; {rounds} rounds; {started_load} at the start, {load()} at the end")
    width = max(len(c.name) for c in commands)
    print(f"  {'command':{width}} {'median s':>9} {'min s':>7} {'KESTAN/it':>9} {'peak RSS':>9} "
          f"{'us/entry':>8}  goal")
    rows = []
    for c in commands:
        median = statistics.median(c.times)
        ratio = statistics.median(c.reference.times) / median if c.reference else None
        mine = [g for g in goals if g["row"] == c.name]
        row = {"name": c.name, "median_s": median, "min_s": min(c.times), "times_s": c.times,
               "kestan_ratio": ratio, "peak_rss_kib": max(c.rss_kib),
               "us_per_entry": median * 1e6 / c.entries if c.entries else None,
               "failed": c.failed, "goals": mine}
        rows.append(row)
        note = "; ".join(f"{g['goal']}: {g['measured']} {verdict_word(g['met'])}" for g in mine)
        if c.failed:
            note = f"FAILED: {c.failed}; " + note
        ratio_text = f"{ratio:>8.2f}x" if ratio else f"{'':>9}"
        per = f"{row['us_per_entry']:>8.2f}" if row["us_per_entry"] else f"{'-':>8}"
        print(f"  {c.name:{width}} {median:>9.3f} {row['min_s']:>7.3f} {ratio_text} "
              f"{row['peak_rss_kib'] / 1024:>7.1f}Mi {per}  {note}", flush=True)
    return {"mode": mode, "title": title, "rounds": rounds,
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "load_start": started_load, "load_end": load(), "rows": rows, "goals": goals}


def mode_markdown(record):
    lines = [f"{record['title']}: {record['date']}, {os.cpu_count()} processors (nproc), "
             f"Linux {platform.release()}; medians of {record['rounds']} alternating rounds; "
             f"{record['load_start']} at the start, {record['load_end']} at the end.", "",
             "| command | median s | min s | KESTAN / it | peak RSS MiB | us / entry | goal "
             "| measured | verdict |",
             "| --- | ---: | ---: | ---: | ---: | ---: | --- | ---: | --- |"]
    for row in record["rows"]:
        ratio = f"{row['kestan_ratio']:.2f}" if row["kestan_ratio"] else ""
        per = f"{row['us_per_entry']:.2f}" if row["us_per_entry"] else ""
        goals = row["goals"] or [None]
        for i, g in enumerate(goals):
            head = (f"| `{row['name']}` | {row['median_s']:.3f} | {row['min_s']:.3f} | {ratio} | "
                    f"{row['peak_rss_kib'] / 1024:.1f} | {per} |") if i == 0 else "| | | | | | |"
            if g is None:
                lines.append(head + " | | |")
            else:
                word = {None: "info", True: "met", False: "**missed**"}[g["met"]]
                lines.append(f"{head} {g['goal']} | {g['measured']} | {word} |")
    return "\n".join(lines) + "\n"


def gdu_command(name, tree, threads, **kw):
    return Command(name, ["gdu", "-n", "-p", "-s", "-c", "-m", str(threads), tree], "host",
                   dict(os.environ, GOMAXPROCS=str(threads)), **kw)


def kestan_command(name, program, tree, threads, **kw):
    """KESTAN's full report with KESTANTHREADS=threads; threads None: the program's own
    default (on a latency-bound file system more helpers than processors)."""
    env = dict(os.environ, KESTANDRIVES=f"D={tree}", KESTANTHREADS=str(threads))
    if threads is None:
        env.pop("KESTANTHREADS", None)
    env.pop("KESTANCMD", None)
    return Command(name, [program, "D:\\", "-P", "-RA"], "host", env, kestan=True, **kw)


def ratio_goal(row, text, kestan, other, limit):
    k, o = statistics.median(kestan.times), statistics.median(other.times)
    return goal(row, text, f"{k / o:.3f}x", None if limit is None else k / o <= limit)


def mode_cold(args, preset):
    """Cold cache: the page cache, dentries and inodes dropped before every run; KESTAN, gdu,
    du and the bare walk at the default thread count and at one thread."""
    base, manifest = ensure_data(preset, args.root)
    tree, t, n = os.path.join(base, "tree"), args.threads, manifest["entries"]
    bare = os.path.join(args.build, "bench", "bare_walk")
    k = kestan_command(f"kestan, {t} threads", args.kestan, tree, t, entries=n,
                       prepare=drop_caches)
    k1 = kestan_command("kestan, 1 thread", args.kestan, tree, 1, entries=n,
                        prepare=drop_caches)
    k.reference, k1.reference = k, k1
    g = gdu_command(f"gdu -m {t}", tree, t, prepare=drop_caches, reference=k, entries=n)
    g1 = gdu_command("gdu -m 1", tree, 1, prepare=drop_caches, reference=k1, entries=n)
    du = Command("du -s", ["du", "-s", tree], "host", prepare=drop_caches, reference=k1,
                 entries=n)
    b = Command(f"bare_walk, {t} threads", [bare, tree, str(t)], "host", floor=True,
                prepare=drop_caches, reference=k, entries=n)
    b1 = Command("bare_walk, 1 thread", [bare, tree], "host", floor=True, prepare=drop_caches,
                 reference=k1, entries=n)
    commands = [k, g, du, b, k1, g1, b1]  # alternating KESTAN / gdu / du / bare walk
    started = load()
    args.checks += check_counts(commands, manifest, args.kestan)
    alternate(commands, args.rounds, args.launcher, warm_up=False)
    goals = [ratio_goal(g.name, "cold: KESTAN <= 0.8x gdu", k, g, 0.8),
             ratio_goal(g1.name, "cold, one thread each: KESTAN / gdu", k1, g1, None),
             ratio_goal(du.name, "cold, one thread: KESTAN / du", k1, du, None),
             ratio_goal(b.name, "cold: KESTAN / parallel bare walk, same threads", k, b, None)]
    return mode_table("cold", f"Cold cache, {preset} tree ({n:,} entries)", commands, goals,
                      args.rounds, started)


def mode_remote(args, preset, server):
    """sshfs to this machine, remounted before every run: KESTAN, gdu and du, with sshfs's
    default caches and with dir_cache=no."""
    base, manifest = ensure_data(preset, args.root)
    tree, t, n = os.path.join(base, "tree"), args.threads, manifest["entries"]
    # The server reads the tree from its page cache in every run: only the client side is cold.
    checked(["du", "-s", tree], stdout=subprocess.DEVNULL)
    with contextlib.ExitStack() as stack:
        mount = stack.enter_context(fixtures.sshfs_mount(server, tree))
        commands, goals = [], []
        for label, options in (("sshfs", []), ("sshfs dir_cache=no", ["dir_cache=no"])):
            def remount(options=options):
                mount.mount(options)
            k = kestan_command(f"{label}: kestan, {t} threads", args.kestan, mount.mountpoint,
                               t, prepare=remount, entries=n)
            k.reference = k
            # What a user gets: the program's own thread count for a remote file system.
            kd = kestan_command(f"{label}: kestan, default threads", args.kestan,
                                mount.mountpoint, None, prepare=remount, entries=n)
            kd.reference = k
            g = gdu_command(f"{label}: gdu -m {t}", mount.mountpoint, t, prepare=remount,
                            reference=k, entries=n)
            du = Command(f"{label}: du -s", ["du", "-s", mount.mountpoint], "host",
                         prepare=remount, reference=k, entries=n)
            commands += [k, kd, g, du]
            goals.append((k, g))
            goals.append((kd, g))
        started = load()
        args.checks += check_counts(commands, manifest, args.kestan)
        alternate(commands, args.rounds, args.launcher, warm_up=False)
        mount.unmount()
    # Each KESTAN row carries its own verdict against gdu on the same mount.
    verdicts = [ratio_goal(k.name, "remote-like: KESTAN <= 0.8x gdu", k, g, 0.8)
                for k, g in goals]
    return mode_table("remote", f"Remote-like: sshfs to 127.0.0.1, {preset} tree "
                      f"({n:,} entries), remounted before every run", commands, verdicts,
                      args.rounds, started)


def mode_huge(args, scratch):
    """The 2.2-million-entry tree against the 220,000-entry one, both made sparse on the same
    tmpfs: KESTAN at the default thread count and at one, gdu and the parallel bare walk."""
    t = args.threads
    bare = os.path.join(args.build, "bench", "bare_walk")
    commands, pairs, manifests = [], {}, {}
    for preset in ("large", "huge"):
        print(f"making the {preset} tree on {scratch} ...", flush=True)
        made = time.time()
        checked([sys.executable, os.path.join(HERE, "make_tree.py"), "--preset", preset,
                 "--sparse", "--root", scratch], stdout=subprocess.DEVNULL)
        print(f"  made in {time.time() - made:.0f} s", flush=True)
        with open(os.path.join(scratch, preset, "manifest.json")) as f:
            manifests[preset] = json.load(f)
        tree, n = os.path.join(scratch, preset, "tree"), manifests[preset]["entries"]
        k = kestan_command(f"{preset}: kestan, {t} threads", args.kestan, tree, t,
                           entries=n)
        k1 = kestan_command(f"{preset}: kestan, 1 thread", args.kestan, tree, 1,
                            entries=n)
        k.reference, k1.reference = k, k1
        g = gdu_command(f"{preset}: gdu -m {t}", tree, t, reference=k, entries=n)
        b = Command(f"{preset}: bare_walk, {t} threads", [bare, tree, str(t)], "host",
                    floor=True, reference=k, entries=n)
        pairs[preset] = [k, k1, g, b]
    started = load()
    for preset in ("large", "huge"):
        args.checks += check_counts(pairs[preset], manifests[preset], args.kestan)
    commands = pairs["large"] + pairs["huge"]
    alternate(commands, args.rounds, args.launcher, warm_up=True)
    goals = []
    for i, limit in ((0, 0.10), (1, 0.10), (2, None), (3, None)):
        big, small = pairs["huge"][i], pairs["large"][i]
        per = ((statistics.median(big.times) / big.entries)
               / (statistics.median(small.times) / small.entries))
        text = ("time per entry within 10% of the 220,000-entry tree's" if limit
                else "time per entry against the 220,000-entry tree's")
        goals.append(goal(big.name, text, f"{per:.2f}x",
                          None if limit is None else abs(per - 1) <= limit))
    n = manifests["huge"]["entries"]
    return mode_table("huge", f"2.2 million entries: the huge tree ({n:,} entries) and the large "
                      f"one ({manifests['large']['entries']:,}), both sparse on one tmpfs",
                      commands, goals, args.rounds, started)


def mode_memory(args, scratch):
    """Peak RSS with read-ahead on the benchmark trees, on one directory of 1,000,000 files and
    on 20 nested levels of 50,000 (both made on a tmpfs), with the peers on the wide one."""
    t = args.threads
    commands, limits = [], []  # limits: (row, goal, KiB)
    for preset in ("small", "large"):
        base, manifest = ensure_data(preset, args.root)
        k = kestan_command(f"{preset} tree: kestan, {t} threads", args.kestan,
                           os.path.join(base, "tree"), t,
                           entries=manifest["entries"])
        k.reference = k
        commands.append(k)
        limits.append((k.name, "peak RSS <= 8 MiB", 8 * 1024))
    print(f"making the wide and nested trees on {scratch} ...", flush=True)
    checked([sys.executable, os.path.join(HERE, "make_wide.py"), "--root", scratch])
    wide = os.path.join(scratch, "wide-1m", "tree")
    nested = os.path.join(scratch, "nested-20x50k", "tree")
    n = 1_000_000
    k = kestan_command(f"1,000,000 files in one directory: kestan, {t} threads", args.kestan,
                       wide, t, entries=n)
    k.reference = k
    k1 = kestan_command("1,000,000 files in one directory: kestan, 1 thread", args.kestan, wide,
                        1, reference=k, entries=n)
    peers = [Command("1,000,000 files in one directory: du -s", ["du", "-s", wide], "host",
                     reference=k, entries=n),
             Command("1,000,000 files in one directory: ncdu -0 -x -o /dev/null",
                     ["ncdu", "-0", "-x", "-o", "/dev/null", wide], "host", reference=k,
                     entries=n),
             gdu_command(f"1,000,000 files in one directory: gdu -m {t}", wide, t, reference=k,
                         entries=n)]
    kn = kestan_command(f"20 levels of 50,000 files: kestan, {t} threads", args.kestan, nested,
                        t, entries=n + 20)
    kn.reference = kn
    commands += [k, k1] + peers + [kn]
    limits += [(k.name, "peak RSS <= 24 MiB", 24 * 1024),
               (k1.name, "peak RSS <= 24 MiB", 24 * 1024),
               (kn.name, "peak RSS <= 24 MiB (flat in depth)", 24 * 1024)]
    started = load()
    alternate(commands, args.rounds, args.launcher, warm_up=True)
    goals = []
    for row, text, kib in limits:  # judged on the peak over the rounds
        rss = max(next(c for c in commands if c.name == row).rss_kib)
        goals.append(goal(row, text, f"{rss / 1024:.1f} MiB", rss <= kib))
    return mode_table("memory", "Memory: peak RSS with read-ahead", commands, goals,
                      args.rounds, started)


def run_modes(args):
    """The modes asked for, in order, each set up and torn down whatever happens; their
    records."""
    records = []
    presets = ["large"] if args.preset == "both" else [args.preset]
    with fixtures.signals():
        if args.cold:
            if not os.access("/proc/sys/vm/drop_caches", os.W_OK):
                print("compare.py: cold mode skipped: dropping the page cache needs root "
                      "(/proc/sys/vm/drop_caches)", flush=True)
            else:
                records += [mode_cold(args, p) for p in presets]
        if args.remote:
            missing = fixtures.ssh_missing()
            why = fixtures.can_mount() or (
                "missing " + ", ".join(missing) + " (apt-get install openssh-server sshfs)"
                if missing else None)
            if why:
                print(f"compare.py: remote-like mode skipped: {why}", flush=True)
            else:
                with fixtures.ssh_server() as server:
                    remote = ["small"] if args.preset == "both" else [args.preset]
                    records += [mode_remote(args, p, server) for p in remote]
        if args.huge or args.memory:
            why = fixtures.can_mount()
            if why:
                print(f"compare.py: huge and memory modes skipped: {why} (a tmpfs)", flush=True)
            else:
                if args.huge:
                    with fixtures.tmpfs("kbench-huge-", 4_000_000) as scratch:
                        records.append(mode_huge(args, scratch))
                if args.memory:
                    with fixtures.tmpfs("kbench-memory-", 2_200_000) as scratch:
                        records.append(mode_memory(args, scratch))
    return records


def verdicts(results):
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


def markdown(results, goals, rounds):
    """The figures as Markdown tables, for bench/README.md."""
    lines = [f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} processors (nproc), "
             f"{platform.machine()}, Linux {platform.release()}; medians of {rounds} alternating "
             f"warm-cache rounds.", ""]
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
                        help="mode: the page cache dropped before every run (root); KESTAN, "
                             "gdu, du and the bare walk at --threads and at 1 (large preset)")
    parser.add_argument("--remote", action="store_true",
                        help="mode: through sshfs to this machine (an sshd of its own on a spare "
                             "port of 127.0.0.1), remounted before every run, with and without "
                             "dir_cache=no; KESTAN, gdu, du (small preset)")
    parser.add_argument("--huge", action="store_true",
                        help="mode: the 2.2-million-entry tree against the 220,000-entry one, "
                             "both made on a tmpfs and removed after; time per entry")
    parser.add_argument("--memory", action="store_true",
                        help="mode: peak RSS on the benchmark trees and on one directory of "
                             "1,000,000 files (made on a tmpfs and removed after)")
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

    if args.nice:
        os.nice(args.nice)
    started = time.time()
    if args.cold or args.remote or args.huge or args.memory:
        args.checks = []
        records = run_modes(args)
        print(f"\n{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, nproc {os.cpu_count()}, "
              f"kernel {platform.release()}; {time.time() - started:.0f} s in all")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"nproc": os.cpu_count(), "modes": records}, f, indent=1)
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write("\n".join(mode_markdown(r) for r in records))
        sys.exit(1 if args.checks else 0)
    presets = ["small", "large"] if args.preset == "both" else [args.preset]
    results = {p: measure(p, args) for p in presets}
    goals = verdicts(results)
    if goals:
        print("\n  goal                                                measured        verdict")
    else:
        print("\n  (the goals are judged on the large preset)")
    for text, measured, passed in goals:
        verdict = "n/a" if passed is None else ("met" if passed else "MISSED")
        print(f"  {text:55} {measured:15} {verdict}")
    seconds = time.time() - started
    print(f"\n{time.strftime('%Y-%m-%d')}, nproc {os.cpu_count()}, {platform.machine()}, "
          f"kernel {platform.release()}; medians of {args.rounds} alternating warm-cache "
          f"rounds; {seconds:.0f} s in all")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": time.strftime("%Y-%m-%d"), "nproc": os.cpu_count(),
                       "rounds": args.rounds, "results": results,
                       "goals": [{"goal": g, "measured": m, "met": p} for g, m, p in goals]},
                      f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(results, goals, args.rounds))
    sys.exit(1 if any(r["checks"] for r in results.values()) else 0)


if __name__ == "__main__":
    main()
