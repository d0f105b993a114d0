#!/usr/bin/env python3
"""Where a multi-threaded run spends its wall time, thread by thread, from /proc alone.

Runs the command (output to /dev/null) and samples /proc/PID/task/*/stat and .../wchan every
--interval seconds until it ends. Prints, per thread (the first is the main thread: KESTAN's
walk), its CPU time (user + system, the last sample's), that CPU time against the wall time,
its voluntary and involuntary context switches, and the share of samples it spent running
(R), in disk wait (D) and asleep (S), the sleeps split by the kernel function it slept in
(wchan): a futex wait is a thread waiting on another thread (a lock or a condition variable),
anything else (request_wait_answer for FUSE, the block layer, ...) is a wait on the file
system. The helpers are summed as well: how many of them, on average, were running, waiting on
the file system (reads in flight) or idle on a futex.

    bench/thread_profile.py [--interval 0.002] [--env NAME=VALUE]... [--prepare CMD] -- COMMAND...

--prepare runs a shell command before the run (sync; echo 3 > /proc/sys/vm/drop_caches, a
remount). The figures are samples: a thread's last 'interval' of CPU can be missed.
"""

import argparse
import collections
import os
import subprocess
import sys
import time


def read_threads(pid):
    """{tid: (name, state, utime+stime ticks, wchan)} of the process's threads now."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                wchan = f.read().strip() or "0"
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        threads[int(tid)] = (name, fields[0], int(fields[11]) + int(fields[12]), wchan)
    return threads


def switches(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            values = dict(line.split(":", 1) for line in f if ":" in line)
        return (int(values["voluntary_ctxt_switches"]),
                int(values["nonvoluntary_ctxt_switches"]))
    except (OSError, KeyError, ValueError):
        return None


def kind(state, wchan):
    if state == "R":
        return "running"
    if state == "D":
        return "disk wait"
    if "futex" in wchan:
        return "futex"
    return "fs wait" if wchan not in ("0", "do_wait") else "asleep"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--interval", type=float, default=0.002)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--prepare", help="a shell command run before the command")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        sys.exit("thread_profile.py: no command")
    env = dict(os.environ)
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    if args.prepare:
        subprocess.run(args.prepare, shell=True, check=True)
    tick = os.sysconf("SC_CLK_TCK")
    started = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
    last = {}
    states = collections.defaultdict(collections.Counter)
    waits = collections.defaultdict(collections.Counter)
    ctx = {}
    samples = 0
    while child.poll() is None:
        now = read_threads(child.pid)
        for tid, (name, state, ticks, wchan) in now.items():
            last[tid] = (name, ticks)
            states[tid][kind(state, wchan)] += 1
            if state != "R":
                waits[tid][wchan] += 1
            c = switches(child.pid, tid)
            if c:
                ctx[tid] = c
        samples += 1
        time.sleep(args.interval)
    wall = time.perf_counter() - started
    print(f"wall {wall:.3f} s, {samples} samples, exit {child.returncode}")
    print(f"{'thread':>8} {'name':15} {'cpu s':>7} {'cpu/wall':>8} {'vol cs':>8} {'invol':>6} "
          f"{'running':>8} {'fs wait':>8} {'disk D':>7} {'futex':>7}  top waits")
    order = sorted(last, key=lambda t: (t != child.pid, t))
    helpers = collections.Counter()
    helper_cpu = 0.0
    for tid in order:
        name, ticks = last[tid]
        seen = sum(states[tid].values()) or 1
        share = {k: 100.0 * states[tid][k] / seen for k in ("running", "fs wait", "disk wait",
                                                            "futex")}
        top = ", ".join(f"{w} {100.0 * n / seen:.0f}%" for w, n in waits[tid].most_common(3))
        vol, invol = ctx.get(tid, (0, 0))
        cpu = ticks / tick
        label = "walk" if tid == child.pid else str(tid)
        print(f"{label:>8} {name:15} {cpu:>7.3f} {cpu / wall:>8.2f} {vol:>8} {invol:>6} "
              f"{share['running']:>7.0f}% {share['fs wait']:>7.0f}% {share['disk wait']:>6.0f}% "
              f"{share['futex']:>6.0f}%  {top}")
        if tid != child.pid:
            helpers.update(states[tid])
            helper_cpu += cpu
    if len(order) > 1:
        n = samples or 1
        print(f"helpers: {len(order) - 1}, cpu {helper_cpu:.3f} s; on average "
              f"{helpers['running'] / n:.2f} running, "
              f"{(helpers['fs wait'] + helpers['disk wait']) / n:.2f} waiting on the file "
              f"system, {helpers['futex'] / n:.2f} idle on a futex")
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())
