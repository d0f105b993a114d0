#!/usr/bin/env python3
"""Generates the benchmark tree: a deterministic (seeded) directory tree shaped like real ones.

Presets:
  huge   2,000,000 files in 200,000 directories, the same shape scaled up by ten (largest
         directory 20,000 files); best made with --sparse on a tmpfs (compare.py --huge does)
  large  200,000 files in 20,000 directories, up to 12 levels deep, largest directory 2,000 files
  small   20,000 files in  2,000 directories, the same shape scaled down by ten

Names are mixed as in real trees: about half valid upper-case 8.3 names, a quarter 8.3-length
lower-case names (main.c), the rest long: mixed case, blanks, several dots, leading dots, a few
non-ASCII letters. Sizes are mostly small with a long tail; about a quarter of the files are
sparse (all of the big ones among them), so the tree costs little disk; with --sparse every file
is (its size set, no data written), so that a tree on a tmpfs takes memory for its inodes only.
Modification times spread from 1985 to 2024. About 3% of the files are read-only (mode 0444).

Writes, below --root (default /tmp/kbench) in a folder named after the preset:
  tree/            the tree
  manifest.json    the preset, the seed and the counts (files, directories, bytes, depth, ...)
  attributes.tsv   one line per file for the image maker: attribute letters (r, h, s or -),
                   a tab, the path relative to tree/
The same preset and seed give the same tree, byte for byte, every time.
"""

import argparse
import json
import math
import os
import random
import shutil
import sys
import time

PRESETS = {
    "huge": {"files": 2_000_000, "dirs": 200_000, "depth": 12, "largest": 20_000},
    "large": {"files": 200_000, "dirs": 20_000, "depth": 12, "largest": 2_000},
    "small": {"files": 20_000, "dirs": 2_000, "depth": 12, "largest": 200},
}

UPPER_EXTENSIONS = ["TXT", "DAT", "EXE", "COM", "BAT", "SYS", "C", "H", "OBJ", "LIB", "DOC",
                    "BAK", "INI", "CFG", "ASM", "PAS", "BAS", "HLP", "OVL", "DLL", "BMP", "PCX",
                    "ZIP", "ARC", "LST", "MAP", ""]
LOWER_EXTENSIONS = ["c", "h", "o", "s", "cpp", "hpp", "py", "sh", "txt", "md", "js", "css",
                    "htm", "xml", "png", "jpg", "gif", "log", "cfg", "ini", "in", "am", "ac",
                    "mk", "pl", "rb", "go", "rs", "el", ""]
LONG_EXTENSIONS = ["txt", "docx", "tar.gz", "jpeg", "json", "yaml", "html", "markdown", "backup",
                   "tar.bz2", "pdf", "xlsx", "flac", "mp3", "webm", "cache", "lock", "orig", ""]
WORDS = ["main", "util", "config", "readme", "install", "setup", "data", "report", "notes",
         "build", "test", "draft", "final", "photo", "backup", "archive", "invoice", "project",
         "summary", "index", "module", "driver", "kernel", "source", "release", "budget",
         "letter", "scan", "music", "video", "family", "holiday", "meeting", "minutes", "plan",
         "design", "server", "client", "cache", "temp", "local", "shared", "library", "game",
         "save", "level", "player", "sound", "font", "theme", "icon", "manual", "guide"]
NON_ASCII_WORDS = ["Résumé", "naïve", "Ångström", "Übersicht", "Größe", "café", "señor",
                   "Fête", "Zürich", "smörgåsbord", "façade", "Mañana"]
LEADING_DOT_NAMES = [".gitignore", ".profile", ".bashrc", ".config", ".cache", ".DS_Store",
                     ".env", ".editorconfig", ".clang-format", ".local", ".npmrc", ".hidden"]
RESERVED_BASES = {"CON", "PRN", "AUX", "NUL", "CLOCK$"} | {f"COM{i}" for i in range(1, 10)} | {
    f"LPT{i}" for i in range(1, 10)}
UPPER_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

EARLIEST = 473_385_600  # 1985-01-01 00:00 UTC
LATEST = 1_735_603_200  # 2024-12-31 00:00 UTC


class Source:
    """The random source, with the few distributions used, written out so that they stay the same
    across Python versions."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def uniform(self):
        return self.rng.random()

    def below(self, n):
        return min(int(self.rng.random() * n), n - 1)

    def pick(self, items):
        return items[self.below(len(items))]

    def normal(self):
        u1 = max(self.rng.random(), 1e-300)
        u2 = self.rng.random()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)

    def pareto(self, alpha):
        return (1.0 - self.rng.random()) ** (-1.0 / alpha)


def upper_83(src):
    while True:
        base = "".join(src.pick(UPPER_CHARS) for _ in range(1 + src.below(8)))
        if src.uniform() < 0.3:
            base = (src.pick(WORDS).upper() + str(src.below(100)))[:8]
        if base in RESERVED_BASES:
            continue
        ext = src.pick(UPPER_EXTENSIONS)
        return base + ("." + ext if ext else "")


def lower_83(src):
    base = src.pick(WORDS)[:8]
    if src.uniform() < 0.5:
        base = (base[: 2 + src.below(5)] + str(src.below(100)))[:8]
    if base.upper() in RESERVED_BASES:
        base = base + "1"
    ext = src.pick(LOWER_EXTENSIONS)
    return base + ("." + ext if ext else "")


def long_name(src, directory):
    roll = src.uniform()
    if roll < 0.12:
        name = src.pick(LEADING_DOT_NAMES)
        if src.uniform() < 0.5:
            name += "." + src.pick(["local", "old", "swp", "d", "orig"])
        return name
    count = 2 + src.below(4)
    words = []
    for _ in range(count):
        word = src.pick(WORDS)
        shape = src.uniform()
        if shape < 0.4:
            word = word.capitalize()
        elif shape < 0.5:
            word = word.upper()
        words.append(word)
    if roll < 0.22:
        words[src.below(len(words))] = src.pick(NON_ASCII_WORDS)
    joiner = src.pick([" ", " ", "_", "-", ".", " - "])
    name = joiner.join(words)
    if src.uniform() < 0.3:
        name += " (" + str(1 + src.below(9)) + ")"
    if src.uniform() < 0.25:
        name += " v" + ".".join(str(src.below(20)) for _ in range(1 + src.below(3)))
    if not directory:
        ext = src.pick(LONG_EXTENSIONS)
        if ext:
            name += "." + ext
    if len(name) <= 12:
        name += " copy"
    return name


def make_name(src, directory):
    roll = src.uniform()
    if roll < 0.5:
        name = upper_83(src)
        if directory and src.uniform() < 0.7:
            name = name.split(".")[0]
        return name
    if roll < 0.75:
        name = lower_83(src)
        if directory and src.uniform() < 0.7:
            name = name.split(".")[0]
        return name
    return long_name(src, directory)


def unique_name(src, directory, taken):
    """A name not yet used in the directory, compared without case (FAT folds case)."""
    for _ in range(50):
        name = make_name(src, directory)
        if name.lower() not in taken:
            taken.add(name.lower())
            return name
    base = make_name(src, directory)
    serial = 1
    while True:
        stem, dot, ext = base.rpartition(".")
        name = f"{stem}{serial}{dot}{ext}" if stem else f"{base}{serial}"
        if len(name) > 8 and base == base.upper() and "." not in base:
            name = f"N{serial:07d}"
        if name.lower() not in taken:
            taken.add(name.lower())
            return name
        serial += 1


def file_size(src):
    roll = src.uniform()
    if roll < 0.02:
        return 0
    if roll < 0.999:
        return min(int(math.exp(7.0 + 2.0 * src.normal())) + 1, 16 << 20)
    # The long tail: a few files of 1 to 64 MiB.
    return min(int((1 << 20) * src.pareto(1.0)), 64 << 20)


def file_time(src):
    # Spread over four decades, more of them recent.
    return int(LATEST - (LATEST - EARLIEST) * src.uniform() ** 1.6) & ~1


def build_plan(preset, seed):
    src = Source(seed)
    depth_limit = preset["depth"]
    # Directories: each new one goes below a random directory, or now and then below that one's
    # parent (so some directories gather many subdirectories), less often the deeper it is.
    parents = [-1]
    depths = [0]
    children = [[]]
    while len(parents) < preset["dirs"]:
        while True:
            node = src.below(len(parents))
            if parents[node] > 0 and src.uniform() < 0.4:
                node = parents[node]
            if depths[node] < depth_limit and src.uniform() < 0.9 ** depths[node]:
                break
        parents.append(node)
        depths.append(depths[node] + 1)
        children.append([])
        children[node].append(len(parents) - 1)
    # Make sure one chain reaches the full depth: deepen the deepest directory.
    while max(depths) < depth_limit:
        node = max(range(len(depths)), key=lambda i: depths[i])
        leaf = next(i for i in range(len(parents)) if not children[i] and depths[i] < depths[node])
        # Move a leaf below the deepest directory.
        children[parents[leaf]].remove(leaf)
        parents[leaf] = node
        depths[leaf] = depths[node] + 1
        children[node].append(leaf)

    # Files per directory: heavy-tailed weights, the largest directory set to the preset's size
    # and the tail flattened (an exponent found by bisection) until the next largest holds about
    # half as many, so that both presets have the same shape.
    weights = [src.pareto(1.5) - 1.0 for _ in parents]
    order = sorted(range(len(weights)), key=lambda i: -weights[i])
    largest, others = order[0], order[1:]
    rest = preset["files"] - preset["largest"]

    def shares(exponent):
        total = sum(weights[i] ** exponent for i in others)
        return [rest * weights[i] ** exponent / total for i in others]

    low, high = 0.2, 1.0
    for _ in range(40):
        middle = (low + high) / 2
        if shares(middle)[0] > 0.5 * preset["largest"]:
            high = middle
        else:
            low = middle
    counts = [0] * len(parents)
    counts[largest] = preset["largest"]
    remainders = []
    assigned = 0
    for i, share in zip(others, shares(low)):
        counts[i] = int(share)
        assigned += counts[i]
        remainders.append((share - counts[i], i))
    remainders.sort(reverse=True)
    for k in range(rest - assigned):
        counts[remainders[k][1]] += 1

    # Names, sizes, times and attributes.
    dir_names = [""] * len(parents)
    taken = [set() for _ in parents]
    for d in range(1, len(parents)):
        dir_names[d] = unique_name(src, True, taken[parents[d]])
    files = []  # (directory, name, size, mtime, sparse, attributes)
    for d in range(len(parents)):
        for _ in range(counts[d]):
            name = unique_name(src, False, taken[d])
            size = file_size(src)
            sparse = size >= 65536 or (size > 0 and src.uniform() < 0.235)
            attributes = ""
            if src.uniform() < 0.03:
                attributes += "r"
            if name.startswith(".") or src.uniform() < 0.02:
                attributes += "h"
            if src.uniform() < 0.01:
                attributes += "s"
            files.append((d, name, size, file_time(src), sparse, attributes))
    dir_times = [file_time(src) for _ in parents]
    return parents, depths, dir_names, dir_times, files


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--preset", choices=sorted(PRESETS), default="large")
    parser.add_argument("--seed", type=int, default=8)
    parser.add_argument("--root", default="/tmp/kbench")
    parser.add_argument("--sparse", action="store_true",
                        help="make every file sparse: sizes and names as without it, no data")
    args = parser.parse_args()

    preset = PRESETS[args.preset]
    out = os.path.join(os.path.abspath(args.root), args.preset)
    tree = os.path.join(out, "tree")
    if not out.startswith("/tmp/"):
        sys.exit("make_tree.py: the tree goes below /tmp (it is removed and made anew)")
    started = time.time()
    parents, depths, dir_names, dir_times, files = build_plan(preset, args.seed)

    if os.path.exists(tree):
        shutil.rmtree(tree)
    os.makedirs(tree)
    paths = [""] * len(parents)
    for d in range(1, len(parents)):
        paths[d] = os.path.join(paths[parents[d]], dir_names[d])
        os.mkdir(os.path.join(tree, paths[d]))

    pattern = bytes((i * 7 + 13) & 0xFF for i in range(65536))
    apparent = 0
    written = 0
    attribute_lines = []
    for d, name, size, mtime, sparse, attributes in files:
        relative = os.path.join(paths[d], name)
        full = os.path.join(tree, relative)
        fd = os.open(full, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        if sparse or args.sparse:
            os.ftruncate(fd, size)
        else:
            os.write(fd, pattern[:size])
            written += size
        os.close(fd)
        os.utime(full, (mtime, mtime))
        if "r" in attributes:
            os.chmod(full, 0o444)
        apparent += size
        attribute_lines.append(f"{attributes or '-'}\t{relative}\n")
    # Directory times last: adding entries changed them.
    for d in range(len(parents) - 1, -1, -1):
        os.utime(os.path.join(tree, paths[d]) if d else tree, (dir_times[d], dir_times[d]))

    per_dir = {}
    for f in files:
        per_dir[f[0]] = per_dir.get(f[0], 0) + 1
    long_names = sum(1 for f in files if f[1] != f[1].upper() or len(f[1].split(".")[0]) > 8)
    manifest = {
        "preset": args.preset,
        "seed": args.seed,
        "files": len(files),
        "directories": len(parents) - 1,  # below the root
        "entries": len(files) + len(parents) - 1,
        "max_depth": max(depths),
        "largest_directory": max(per_dir.values()),
        "apparent_bytes": apparent,
        "written_bytes": written,
        "sparse_files": len(files) if args.sparse else sum(1 for f in files if f[4]),
        "non_upper_83_names": long_names,
        "read_only": sum(1 for f in files if "r" in f[5]),
        "hidden": sum(1 for f in files if "h" in f[5]),
        "system": sum(1 for f in files if "s" in f[5]),
    }
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    with open(os.path.join(out, "attributes.tsv"), "w", encoding="utf-8") as f:
        f.writelines(attribute_lines)
    manifest["seconds"] = round(time.time() - started, 1)
    print(json.dumps(manifest))


if __name__ == "__main__":
    main()
